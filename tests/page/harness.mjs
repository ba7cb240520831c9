// Starts the desktop program's test build and Debian's headless Chromium for the page tests. Runs inside
// the network namespace that scripts/page-tests.sh makes, so 127.0.0.1 is the only address there is.

import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, mkdirSync, copyFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

export const PORT = 4545;
export const BASE = `http://127.0.0.1:${PORT}/`;
const BUILD = process.env.QV_BUILD;

// The fresh profile folder is given to launchPersistentContext, which passes it as --user-data-dir.
export function chromiumArgs() {
  const args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync"];
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  return args;
}

export async function waitFor(condition, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > deadline) throw new Error("timed out waiting");
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
}

// A program of the build, its output collected; resolves once `ready` is in its output (rejects when it
// ends first). `exited` resolves with its exit code (null when a signal ended it).
export async function startProgram(file, args, { env = process.env, ready, timeoutMs = 20000 } = {}) {
  const child = spawn(file, args, { env, stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  let ended = false;
  child.stdout.on("data", (chunk) => { output += chunk; });
  child.stderr.on("data", (chunk) => { output += chunk; });
  const exited = new Promise((resolve) => child.once("exit", (code) => { ended = true; resolve(code); }));
  if (ready) {
    await waitFor(() => output.includes(ready) || ended, timeoutMs);
    if (!output.includes(ready)) throw new Error(`${file} ended before "${ready}":\n${output}`);
  }
  return { child, exited, log: () => output };
}

export function buildProgram(relative) {
  if (!BUILD) throw new Error("QV_BUILD is not set (run through scripts/page-tests.sh)");
  return join(BUILD, relative);
}

// The desktop program with its own folders, every outside address on loopback, and no daemon unless
// `pipe` names one's socket. `home` may be given (holding config/ already), so games.json can be written first.
export async function startDesktop({ home = mkdtempSync(join(tmpdir(), "qv-page-")), pipe } = {}) {
  const config = join(home, "config");
  mkdirSync(config, { recursive: true });
  const env = { ...process.env, XDG_CONFIG_HOME: config, QV_PROBE_HOST: "127.0.0.1", NO_COLOR: "1" };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const program = await startProgram(buildProgram("tools/qv-desktop_dev"), desktopArgs(pipe ?? join(home, "daemon.sock")),
                                     { env, ready: "Entering Windows main wait loop" });
  return {
    home,
    env,
    choicesPath: join(config, "Quorvantelis", "games.json"),
    log: program.log,
    exited: program.exited,
    signal: (name) => program.child.kill(name),
    async stop() {
      program.child.kill("SIGTERM");
      await program.exited;
      rmSync(home, { recursive: true, force: true });
    },
  };
}

export function desktopArgs(pipe) {
  return ["--port", String(PORT), "--pipe", pipe, "--reference", "127.0.0.1", "--gateway", "127.0.0.1",
          "--no-daemon-start"];
}

// A copy of `sleep` named like a game, so the registry finds it in the process list.
export function startDummyGame(home, name) {
  const program = join(home, name);
  copyFileSync(execFileSync("sh", ["-c", "command -v sleep"]).toString().trim(), program);
  const child = spawn(program, ["600"], { stdio: "ignore" });
  return { stop: () => child.kill("SIGKILL") };
}

// Chromium at the interface window's size, recording every request the page makes.
export async function openBrowser() {
  const profile = mkdtempSync(join(tmpdir(), "qv-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.QV_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: chromiumArgs(),
    viewport: { width: 380, height: 580 },
    locale: "pt-BR",
  });
  const requests = [];
  context.on("request", (request) => requests.push(request.url()));
  return {
    context,
    requests,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}
