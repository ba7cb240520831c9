// The whole system as a player runs it, inside the namespace of scripts/page-tests.sh (only `lo`): the
// loopback relay pair, a fake upstream DNS server, the daemon's test build with its TUN adapter, the
// desktop program, and the page in headless Chromium. A game paused in games.json is switched on in the
// page, the tunnel comes up in the daemon and on the page, SmartDNS goes on and off (the first switch-off
// failing for one adapter, whose restore is then retried alone), a second desktop gives way, "Sair" ends
// the desktop, and the daemon's shutdown puts the network and every adapter's DNS back as they were.
// Needs root (the TUN adapter and routes); everything waits on the programs' own lines and answers.

import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createSocket } from "node:dgram";
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, existsSync, chmodSync, rmSync } from "node:fs";
import { createConnection } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { BASE, buildProgram, desktopArgs, openBrowser, startDesktop, startDummyGame, startProgram,
         waitFor } from "./harness.mjs";

const UPSTREAM_PORT = 15353;
const ROOT = process.env.QV_PAGE_REAL_ROOT === "1";

// One request line to the daemon's socket and its reply line, parsed.
function daemonRequest(pipe, request) {
  return new Promise((resolve, reject) => {
    const socket = createConnection(pipe);
    let reply = "";
    socket.setTimeout(10000, () => socket.destroy(new Error("the daemon did not answer")));
    socket.on("connect", () => socket.write(JSON.stringify(request) + "\n"));
    socket.on("data", (chunk) => {
      reply += chunk;
      const end = reply.indexOf("\n");
      if (end >= 0) {
        socket.end();
        resolve(JSON.parse(reply.slice(0, end)));
      }
    });
    socket.on("error", reject);
  });
}

// Whether the forwarder on 127.0.0.1:53 answers an A query within a second.
function forwarderAnswers() {
  const name = Buffer.concat([Buffer.from([4]), Buffer.from("game"), Buffer.from([7]), Buffer.from("example"),
                              Buffer.from([0])]);
  const query = Buffer.concat([Buffer.from([0x42, 0x42, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0]), name, Buffer.from([0, 1, 0, 1])]);
  return new Promise((resolve) => {
    const socket = createSocket("udp4");
    const done = (answered) => { clearTimeout(timer); socket.close(); resolve(answered); };
    const timer = setTimeout(() => done(false), 1000);
    socket.on("message", (message) => done(message.length > 12 && message[0] === 0x42 && message[1] === 0x42));
    socket.on("error", () => done(false));
    socket.send(query, 53, "127.0.0.1");
  });
}

// Routes of every table and the links, as the namespace has them.
function network() {
  return { routes: execFileSync("ip", ["route", "show", "table", "all"]).toString(),
           links: execFileSync("ip", ["-o", "link", "show"]).toString().replace(/\s+link\/.*$/gm, "") };
}

// Windows PowerShell for the SmartDNS steps, each script logged: the snapshot lists two adapters, one with
// servers set by hand and one whose name is not ASCII, printed in the console's code page (850) unless the
// script made its output UTF-8 first; the first restore of Ethernet fails as Set-DnsClientServerAddress does,
// with its error on standard error and exit code 1. Everything else succeeds.
const UTF8_OUTPUT = "[Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false; ";
const RESTORE_ETHERNET = "Set-DnsClientServerAddress -InterfaceAlias 'Ethernet' -ServerAddresses @('192.0.2.53','192.0.2.54')";
const RESET_LOCAL = "Set-DnsClientServerAddress -InterfaceAlias 'Conexão Local* 10' -ResetServerAddresses";

function writeFakePowershell(folder, log) {
  mkdirSync(folder);
  const program = join(folder, "powershell");
  const failedOnce = join(folder, "ethernet-failed-once");
  writeFileSync(program, `#!/bin/sh
printf '%s\\n' "$3" >> '${log}'
case "$3" in
  *Get-NetIPConfiguration*)
    case "$3" in
      '${UTF8_OUTPUT}'*) name='Conex\\303\\243o' ;;
      *) name='Conex\\306o' ;;
    esac
    printf "Ethernet|2|192.0.2.53,192.0.2.54\\r\\n$name Local* 10|1|192.168.0.1\\r\\n" ;;
  *"-InterfaceAlias 'Ethernet'"*)
    if [ ! -e '${failedOnce}' ]; then
      : > '${failedOnce}'
      echo 'Set-DnsClientServerAddress : The request is not supported.' >&2
      exit 1
    fi ;;
esac
exit 0
`);
  chmodSync(program, 0o755);
}

test("the whole system: tunnel from the page, SmartDNS, a second desktop, Sair, the daemon's shutdown",
     { skip: ROOT ? false : "needs root for the daemon's TUN adapter and routes", timeout: 240000 }, async () => {
  const home = mkdtempSync(join(tmpdir(), "qv-system-"));
  const programs = [];
  let browser;
  let game;
  let desktop;
  try {
    const before = network();
    const relay = await startProgram(buildProgram("tools/qv-relay"), ["0", "0", "600"]);
    programs.push(relay);
    const [, relayA, relayB, key] =
        await waitFor(() => relay.log().match(/relay A (\S+)\nrelay B (\S+)\nkey ([0-9a-f]+)\n/));
    programs.push(await startProgram(buildProgram("tools/qv-fake_dns"), ["--port", String(UPSTREAM_PORT)],
                                     { ready: "fake upstream on" }));

    const run = join(home, "run");
    mkdirSync(run, { mode: 0o755 });
    const pipe = join(run, "quorvantelis.sock");
    const powershellLog = join(home, "powershell.log");
    writeFakePowershell(join(home, "bin"), powershellLog);
    const daemon = await startProgram(
        buildProgram("tests/daemon/qv_test_daemon"),
        ["--pipe", pipe, "--dns-addr", "127.0.0.1:53", "--upstream", `127.0.0.1:${UPSTREAM_PORT}`,
         "--system-dns", `127.0.0.1:${UPSTREAM_PORT}`, "--adapter-dns", "true"],
        { env: { ...process.env, NO_COLOR: "1", PATH: `${join(home, "bin")}:${process.env.PATH}`,
                 RELAY_SERVER_A: relayA, RELAY_SERVER_B: relayB, RELAY_PUBLIC_KEY: key },
          ready: "Windows Named Pipe listening on" });
    programs.push(daemon);

    // cs2 was switched off before: games.json says so.
    mkdirSync(join(home, "config", "Quorvantelis"), { recursive: true });
    const choicesPath = join(home, "config", "Quorvantelis", "games.json");
    writeFileSync(choicesPath, JSON.stringify({ accepted: [], ignored: [], disabled: ["cs2"], smart_bypass_enabled: true }));
    game = startDummyGame(home, "cs2");
    desktop = await startDesktop({ home, pipe });
    browser = await openBrowser();
    const page = await browser.context.newPage();
    page.on("pageerror", (error) => { throw error; });
    const text = (selector) => page.locator(selector).textContent();
    await page.goto(BASE);

    await waitFor(async () => (await text("#games")).includes("Otimização pausada"), 30000);
    const paused = await daemonRequest(pipe, { cmd: "STATUS" });
    assert.equal(paused.optimization_active, false);
    assert.equal("multipath_stats" in paused, false);

    // On in the page: games.json forgets the pause and the game monitor raises the tunnel.
    await page.locator("#games > div").first().locator("label.switch").click();
    await waitFor(async () => !(await text("#games")).includes("Otimização pausada"));
    assert.deepEqual(JSON.parse(readFileSync(choicesPath, "utf8")).disabled, []);
    const raised = await waitFor(async () => {
      const status = await daemonRequest(pipe, { cmd: "STATUS" });
      return status.multipath_stats ? status : null;
    }, 60000);
    assert.equal(raised.optimization_active, true);
    assert.equal(raised.multipath_stats.route_a, relayA);
    assert.match(network().links, /Quorvantelis/);
    await page.locator(".badge[data-tab=jitter]").click();
    await waitFor(async () => /Rota Ativasaída s0[12]/.test(await text("#details")), 30000);
    await page.locator("#telemetry-back").click();

    // SmartDNS on and off from the page, each time as the daemon has it. The first switch-off cannot put
    // Ethernet back: SmartDNS stays on, and so does the forwarder Ethernet still points at; the next one
    // retries Ethernet alone.
    const dnsSwitch = page.locator("label:has(#dns-switch)");
    await dnsSwitch.click();
    await waitFor(async () => (await text("#dns-sub")) === "Ativo", 30000);
    assert.equal((await daemonRequest(pipe, { cmd: "STATUS" })).dns_active, true);
    assert.equal(await forwarderAnswers(), true);
    await dnsSwitch.click();
    await waitFor(async () => (await text("#dns-sub")) === "Não foi possível restaurar o DNS destes adaptadores: Ethernet",
                  30000);
    assert.equal(await page.locator("#dns-switch").isChecked(), true);
    assert.equal((await daemonRequest(pipe, { cmd: "STATUS" })).dns_active, true);
    assert.equal(await forwarderAnswers(), true);
    assert.deepEqual(readFileSync(powershellLog, "utf8").trim().split("\n").slice(-2), [RESTORE_ETHERNET, RESET_LOCAL]);
    await dnsSwitch.click();
    await waitFor(async () => (await text("#dns-sub")) === "Desativado", 30000);
    assert.equal((await daemonRequest(pipe, { cmd: "STATUS" })).dns_active, false);
    assert.equal(readFileSync(powershellLog, "utf8").trim().split("\n").at(-1), RESTORE_ETHERNET);
    await dnsSwitch.click();
    await waitFor(async () => (await text("#dns-sub")) === "Ativo", 30000);

    // A second desktop finds the port taken, tries for about 1.5 s and leaves the first one alone.
    const choices = readFileSync(choicesPath, "utf8");
    const started = Date.now();
    const second = await startProgram(buildProgram("tools/qv-desktop_dev"), desktopArgs(pipe), { env: desktop.env });
    assert.equal(await second.exited, 0, second.log());
    assert.ok(Date.now() - started >= 1000, `the second desktop gave up after ${Date.now() - started} ms`);
    assert.match(second.log(), /Quorvantelis já está em execução \(porta 4545 ocupada\)/);
    assert.equal(readFileSync(choicesPath, "utf8"), choices);
    await waitFor(async () => (await text("#dns-sub")) === "Ativo");

    // "Sair": the desktop ends at once with 0; the daemon goes on answering.
    desktop.signal("SIGTERM");
    assert.equal(await desktop.exited, 0, desktop.log());
    assert.equal((await daemonRequest(pipe, { cmd: "PING" })).message, "PONG");

    // The daemon's shutdown: DNS put back, the tunnel adapter and its routes gone, the socket removed.
    await browser.close();
    for (const url of browser.requests) assert.ok(url.startsWith(BASE), `request outside the program: ${url}`);
    browser = undefined;
    daemon.child.kill("SIGINT");
    assert.equal(await daemon.exited, 0, daemon.log());
    assert.match(daemon.log(), /Shutting down Quorvantelis Windows Daemon\.\.\./);
    assert.deepEqual(readFileSync(powershellLog, "utf8").trim().split("\n").slice(-2), [RESTORE_ETHERNET, RESET_LOCAL]);
    assert.deepEqual(network(), before);
    assert.equal(existsSync(pipe), false);
    assert.equal(await forwarderAnswers(), false);
  } finally {
    game?.stop();
    await browser?.close();
    desktop?.signal("SIGKILL");
    await desktop?.exited;
    for (const program of programs.reverse()) {
      program.child.kill("SIGKILL");
      await program.exited;
    }
    rmSync(home, { recursive: true, force: true });
  }
});
