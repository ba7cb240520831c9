// The interface page in headless Chromium against the desktop program's own server: its texts, its polling,
// its game switches reaching games.json, its SmartDNS answers, its chart, and that it reaches nothing
// but the program.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, existsSync, mkdirSync } from "node:fs";
import { join } from "node:path";
import { BASE, openBrowser, startDesktop, startDummyGame, waitFor } from "./harness.mjs";

const SCREENSHOTS = process.env.QV_SCREENSHOTS;
let desktop;
let browser;

before(async () => {
  desktop = await startDesktop();
  browser = await openBrowser();
});

after(async () => {
  await browser?.close();
  await desktop?.stop();
  for (const url of browser?.requests ?? []) assert.ok(url.startsWith(BASE), `request outside the program: ${url}`);
});

async function freshPage() {
  const page = await browser.context.newPage();
  page.on("pageerror", (error) => { throw error; });
  return page;
}

// textContent: the words as written, not as the stylesheet shows them (upper-case labels).
// The switches are styled labels around a hidden checkbox: the player clicks the label.
const dnsSwitch = (page) => page.locator("label:has(#dns-switch)");
const text = (page, selector) => page.locator(selector).textContent();

test("main view shows its pt-BR texts and first-load figures", async () => {
  const page = await freshPage();
  await page.goto(BASE);
  assert.equal(await page.title(), "Quorvantelis");
  assert.equal(await page.locator("html").getAttribute("lang"), "pt-BR");
  await waitFor(async () => (await text(page, "#detection-sub")) === "0 programas acelerados");
  assert.equal(await text(page, "#detection-title"), "Detecção Ativa");
  assert.equal(await page.locator("#power").getAttribute("title"), "Detecção automática de jogos");
  const games = await text(page, "#games");
  assert.match(games, /Nenhum jogo ativo/);
  assert.match(games, /Abra um jogo para acelerar a rota/);
  assert.equal(await text(page, "#dns-sub"), "Desativado");
  assert.equal(await page.locator("#dns-switch").isChecked(), false);
  // No daemon, no probe answers on loopback yet.
  assert.equal(await text(page, "#badge-ix"), "-- ms");
  assert.equal(await text(page, "#badge-jitter"), "±0.5 ms");
  const badges = await page.locator(".badge").allInnerTexts();
  assert.deepEqual(badges.map((b) => b.split("\n")[0]), ["Rede Local", "IX.br SP", "Jitter", "Perda"]);
  // The stylesheet passed its integrity check, or nothing would be hidden.
  assert.equal(await page.locator("#settings-view").isVisible(), false);
  if (SCREENSHOTS) await page.screenshot({ path: join(SCREENSHOTS, "main.png") });
  await page.close();
});

test("telemetry and settings views show their pt-BR texts, and the chart draws", async () => {
  const page = await freshPage();
  await page.goto(BASE);
  await page.locator(".badge[data-tab=jitter]").click();
  assert.equal(await page.locator("#telemetry-view").isVisible(), true);
  assert.equal(await page.locator("#topbar").isVisible(), false);
  const telemetry = await text(page, "#telemetry-view");
  for (const words of ["Voltar", "Telemetria de Rede", "ISP Padrão", "Otimizado IX.br", "-60s", "-30s", "Tempo Real",
                       "Latência e Jitter por Rota", "s01 (PTT-SP Direto)", "Jitter Medido"]) {
    assert.ok(telemetry.includes(words), `telemetry lacks ${words}`);
  }
  await page.locator(".tab[data-tab=loss]").click();
  const loss = await text(page, "#details");
  assert.match(loss, /Dual Multipath Pronto/);
  assert.match(loss, /s01 \+ s02 \(IX\.br SP\)/);
  const drawn = await page.evaluate(() => {
    const canvas = document.getElementById("chart");
    const pixels = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
    let count = 0;
    for (let i = 3; i < pixels.length; i += 4) if (pixels[i] > 0) count++;
    return count;
  });
  assert.ok(drawn > 100, `only ${drawn} pixels drawn`);
  if (SCREENSHOTS) await page.screenshot({ path: join(SCREENSHOTS, "telemetry.png") });

  await page.locator("#telemetry-back").click();
  await page.locator("#gear").click();
  const settings = await text(page, "#settings-view");
  for (const words of ["Configurações", "Incluir servidores DNS", "Servidor 1", "Servidor 2",
                       "Smart Routing (Bypass Automático)", "Usa a rota direta se o seu provedor for mais rápido que o túnel",
                       "Iniciar com o sistema"]) {
    assert.ok(settings.includes(words), `settings lack ${words}`);
  }
  assert.equal(await page.locator("input[placeholder='9.9.9.9']").count(), 1);
  assert.equal(await page.locator("input[placeholder='149.112.112.112']").count(), 1);
  await waitFor(() => page.locator("#smart-switch").isChecked());
  if (SCREENSHOTS) await page.screenshot({ path: join(SCREENSHOTS, "settings.png") });
  await page.close();
});

test("status is polled every 2000 ms and games every 1500 ms", async () => {
  const page = await freshPage();
  await page.clock.install();
  const seen = [];
  page.on("request", (request) => seen.push(new URL(request.url()).pathname));
  await page.goto(BASE);
  await waitFor(() => seen.includes("/api/status") && seen.includes("/api/games"));
  const count = (path) => seen.filter((p) => p === path).length;
  const status0 = count("/api/status");
  const games0 = count("/api/games");
  await page.clock.runFor(6000);
  await waitFor(() => count("/api/status") === status0 + 3 && count("/api/games") === games0 + 4);
  await page.close();
});

test("a running game shows, and its switch round-trips through games.json", async () => {
  const game = startDummyGame(desktop.home, "cs2");
  try {
    const page = await freshPage();
    await page.goto(BASE);
    const row = page.locator("#games > div").first();
    await waitFor(async () => (await text(page, "#games")).includes("Counter-Strike 2"));
    assert.equal(await text(page, "#detection-sub"), "1 programa acelerado");
    await row.locator("label.switch").click();
    await waitFor(async () => (await text(page, "#games")).includes("Otimização pausada"));
    assert.deepEqual(JSON.parse(readFileSync(desktop.choicesPath, "utf8")).disabled, ["cs2"]);
    await row.locator("label.switch").click();
    await waitFor(async () => !(await text(page, "#games")).includes("Otimização pausada"));
    assert.deepEqual(JSON.parse(readFileSync(desktop.choicesPath, "utf8")).disabled, []);
    await page.close();
  } finally {
    game.stop();
  }
});

test("SmartDNS shows the daemon's answer: ok, refused, offline", async () => {
  const page = await freshPage();
  await page.goto(BASE);
  // Without a daemon the program answers offline itself.
  await dnsSwitch(page).click();
  await waitFor(async () => (await text(page, "#dns-sub")) === "Serviço em segundo plano indisponível");
  assert.equal(await page.locator("#dns-switch").isChecked(), false);

  const answers = [
    [{ status: "ok", dns_active: true }, "Ativo", true],
    [{ status: "error", dns_active: false, message: "Um processo smartdns já está em execução" },
     "Um processo smartdns já está em execução", false],
    [{ status: "error", dns_active: false }, "Não foi possível alterar o SmartDNS", false],
  ];
  for (const [answer, shown, on] of answers) {
    await page.route("**/api/dns*", (route) => route.fulfill({ contentType: "application/json", body: JSON.stringify(answer) }));
    // Status polls would set the switch back from the program's own (no daemon) answer; hold them off.
    await page.route("**/api/status", (route) => route.abort());
    if (await page.locator("#dns-switch").isChecked()) await dnsSwitch(page).click();
    await dnsSwitch(page).click();
    await waitFor(async () => (await text(page, "#dns-sub")) === shown);
    assert.equal(await page.locator("#dns-switch").isChecked(), on);
    await page.unrouteAll();
  }
  await page.close();
});

test("switching detection off discards a game list that answers late", async () => {
  const page = await freshPage();
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  await page.route("**/api/games", async (route) => {
    await held;
    await route.fulfill({ contentType: "application/json",
                          body: JSON.stringify([{ id: "cs2", name: "Counter-Strike 2", enabled: true, pending_prompt: false }]) });
  });
  await page.route("**/api/detection*", (route) => route.fulfill({ body: "{}" }));
  await page.goto(BASE);
  await page.locator("#power").click();
  assert.equal(await text(page, "#detection-title"), "Detecção Desativada");
  assert.equal(await text(page, "#detection-sub"), "Ative para detectar jogos");
  release();
  await new Promise((resolve) => setTimeout(resolve, 300));
  const games = await text(page, "#games");
  assert.match(games, /Detecção de jogos desativada/);
  assert.match(games, /Ative o botão acima para acelerar a rota dos seus jogos/);
  assert.doesNotMatch(games, /Counter-Strike 2/);
  await page.close();
});

test("pending prompts and names with markup are shown as text", async () => {
  const page = await freshPage();
  const games = [
    { id: "x<y", name: "<b>Novo</b> & jogo", enabled: true, pending_prompt: true },
    { id: "img", name: "<img src=x onerror=alert(1)>", enabled: true, pending_prompt: false, optimized_ping: 0,
      jitter_ms: 3.25, packet_loss: 0, bypass_direct: false },
  ];
  const posted = [];
  await page.route("**/api/games", (route) => route.fulfill({ contentType: "application/json", body: JSON.stringify(games) }));
  await page.route("**/api/games/*", (route) => { posted.push(new URL(route.request().url()).search); return route.fulfill({ body: "ok" }); });
  await page.route("**/api/status", (route) => route.fulfill({ contentType: "application/json", body: JSON.stringify({ relay_ping: 0 }) }));
  await page.goto(BASE);
  await waitFor(async () => (await text(page, "#prompts")).includes("Novo jogo detectado"));
  const prompt = await text(page, "#prompts");
  assert.match(prompt, /🎮 Novo jogo detectado: <b>Novo<\/b> & jogo/);
  assert.match(prompt, /Deseja otimizar a rota deste jogo\?/);
  assert.equal(await page.locator("#prompts b, #games img").count(), 0);
  const row = await text(page, "#games");
  assert.match(row, /<img src=x onerror=alert\(1\)>/);
  assert.match(row, /OTIMIZADO 66ms/);
  assert.match(row, /±3\.3ms/);
  assert.equal(await text(page, "#detection-sub"), "1 programa acelerado");
  await page.getByText("Otimizar", { exact: true }).click();
  await page.getByText("Ignorar", { exact: true }).click();
  await waitFor(() => posted.length === 2);
  assert.deepEqual(posted, ["?id=x%3Cy", "?id=x%3Cy"]);
  await page.close();
});
