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

test("main view shows its pt-BR texts", async () => {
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
  const badges = await page.locator(".badge").allInnerTexts();
  assert.deepEqual(badges.map((b) => b.split("\n")[0]), ["Rede Local", "IX.br SP", "Jitter", "Perda"]);
  // The stylesheet passed its integrity check, or nothing would be hidden.
  assert.equal(await page.locator("#settings-view").isVisible(), false);
  if (SCREENSHOTS) await page.screenshot({ path: join(SCREENSHOTS, "main.png") });
  await page.close();
});

// The program's own probes of 127.0.0.1 (gateway, reference and probe host): replies well under 1 ms.
test("the running program's figures are numbers and nothing is lost", async () => {
  const game = startDummyGame(desktop.home, "cs2");
  try {
    const page = await freshPage();
    await page.goto(BASE);
    await waitFor(async () => /^\d+ ms$/.test(await text(page, "#badge-local")) &&
                              /^\d+ ms$/.test(await text(page, "#badge-ix")), 20000);
    assert.equal(await text(page, "#badge-loss"), "0.0%");
    assert.match(await text(page, "#badge-jitter"), /^±\d+(\.\d)? ms$/);
    await waitFor(async () => (await text(page, "#games")).includes("Counter-Strike 2"));
    // Tunnel or direct, as Smart Routing decides on these figures; a tunnel row shows the same 0.0 % loss.
    const row = await text(page, "#games");
    assert.match(row, /(OTIMIZADO|DIRETO) \d+ms ±\d+(\.\d)?ms · /);
    assert.deepEqual((row.match(/[\d.]+% perda/g) ?? []).filter((loss) => loss !== "0.0% perda"), []);
    await page.close();
  } finally {
    game.stop();
  }
});

// Status answers made up by the test, each rendered on the badges.
async function statusFrom(page, clock = true) {
  let current = {};
  await page.route("**/api/status", (route) => route.fulfill({ contentType: "application/json", body: JSON.stringify(current) }));
  if (clock) await page.clock.install();
  await page.goto(BASE);
  return {
    async show(status) {
      current = status;
      await page.clock.runFor(2000);
    },
  };
}

test("the badges follow the status answer, each with its fallback", async () => {
  const page = await freshPage();
  const status = await statusFrom(page);
  const cases = [
    [{}, ["-- ms", "-- ms", "±0.5 ms", "0.0%"]],
    [{ local_rtt_ms: 0, local_gw_ip: "192.168.0.1" }, ["< 1 ms", "-- ms", "±0.5 ms", "0.0%"]],
    [{ local_rtt_ms: 3, ix_rtt_ms: 0, relay_ping: 41.6 }, ["3 ms", "42 ms", "±0.5 ms", "0.0%"]],
    [{ ix_rtt_ms: 12.4, relay_ping: 41 }, ["-- ms", "12 ms", "±0.5 ms", "0.0%"]],
    [{ ix_jitter_ms: 3.25 }, ["-- ms", "-- ms", "±3.3 ms", "0.0%"]],
    [{ ix_jitter_ms: 12.6 }, ["-- ms", "-- ms", "±13 ms", "0.0%"]],
    [{ ix_jitter_ms: 0, jitter_reduction: 2 }, ["-- ms", "-- ms", "±2.0 ms", "0.0%"]],
    [{ ix_loss_pct: 0.0, packet_loss: 5 }, ["-- ms", "-- ms", "±0.5 ms", "0.0%"]],
    [{ packet_loss: 5 }, ["-- ms", "-- ms", "±0.5 ms", "5.0%"]],
    [{ ix_loss_pct: 2.25, packet_loss: 5 }, ["-- ms", "-- ms", "±0.5 ms", "2.3%"]],
  ];
  const badges = () => Promise.all(["#badge-local", "#badge-ix", "#badge-jitter", "#badge-loss"].map((id) => text(page, id)));
  for (const [answer, shown] of cases) {
    await status.show(answer);
    await waitFor(async () => JSON.stringify(await badges()) === JSON.stringify(shown)).catch(async () => {
      assert.deepEqual(await badges(), shown, JSON.stringify(answer));
    });
  }
  await page.close();
});

test("the power button and the Smart Routing switch go back when their post fails", async () => {
  const page = await freshPage();
  await page.route("**/api/status", (route) => route.fulfill({ contentType: "application/json", body: "{}" }));
  await page.route("**/api/detection*", (route) => route.abort());
  await page.route("**/api/smart_bypass*", (route) =>
    route.request().method() === "POST" ? route.abort()
                                        : route.fulfill({ contentType: "application/json", body: '{"enabled":false}' }));
  await page.goto(BASE);
  await page.locator("#power").click();
  await waitFor(async () => (await text(page, "#detection-title")) === "Detecção Ativa");

  // The settings view takes the switch from the program's answer, then the failed post puts it back.
  await page.locator("#gear").click();
  await waitFor(async () => !(await page.locator("#smart-switch").isChecked()));
  await page.locator("label:has(#smart-switch)").click();
  await waitFor(async () => !(await page.locator("#smart-switch").isChecked()));
  await page.close();
});

test("game rows: on the tunnel, sent the direct way, paused", async () => {
  const page = await freshPage();
  const games = [
    { id: "cs2", name: "Counter-Strike 2", enabled: true, pending_prompt: false, bypass_direct: false, optimized_ping: 0,
      jitter_ms: 0, packet_loss: 1.25 },
    { id: "dota2", name: "Dota 2", enabled: true, pending_prompt: false, bypass_direct: true, original_ping: 12,
      jitter_ms: 3.25, route_reason: "Direto 12ms é mais rápido" },
    { id: "gta5", name: "Grand Theft Auto V", enabled: true, pending_prompt: false, bypass_direct: true, original_ping: 0 },
    { id: "pubg", name: "PUBG", enabled: false, pending_prompt: false },
  ];
  await page.route("**/api/games", (route) => route.fulfill({ contentType: "application/json", body: JSON.stringify(games) }));
  await page.route("**/api/status", (route) => route.fulfill({
    contentType: "application/json",
    body: JSON.stringify({ relay_ping: 41, baseline_ping: 0, ix_ptt_rtt_ms: 0, ix_jitter_ms: 2 }),
  }));
  await page.goto(BASE);
  const row = (i) => page.locator("#games > div").nth(i);
  await waitFor(async () => (await page.locator("#games > div").count()) === 4);
  // Rows drawn again once the status has come.
  await waitFor(async () => (await row(0).textContent()).includes("OTIMIZADO 41ms"));
  assert.match(await row(0).textContent(), /OTIMIZADO 41ms ±2\.0ms · 1\.3% perda/);
  assert.match(await row(1).textContent(), /DIRETO 12ms ±3\.3ms · Nativo/);
  assert.equal(await row(1).locator("span[title]").getAttribute("title"), "Direto 12ms é mais rápido");
  assert.match(await row(2).textContent(), /DIRETO 46ms ±2\.0ms · Nativo/);
  assert.equal(await row(2).locator("span[title]").getAttribute("title"),
               "Bypass inteligente: rota direta do provedor é mais rápida");
  assert.match(await row(3).textContent(), /Otimização pausada/);
  assert.equal(await text(page, "#detection-sub"), "4 programas acelerados");
  await page.close();
});

// Where the chart's lines lie: the rows of the canvas holding opaque pixels of each line's colour.
async function chartLineRows(page) {
  return page.evaluate(() => {
    const canvas = document.getElementById("chart");
    const { data, width, height } = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height);
    const near = (i, [r, g, b]) => data[i + 3] >= 200 && Math.abs(data[i] - r) < 40 && Math.abs(data[i + 1] - g) < 40 &&
                                   Math.abs(data[i + 2] - b) < 40;
    const rows = { baseline: [], optimized: [], height };
    for (let y = 0; y < height; y++) {
      let baseline = 0;
      let optimized = 0;
      for (let x = 0; x < width; x++) {
        const i = (y * width + x) * 4;
        if (near(i, [0xfb, 0x71, 0x85])) baseline++;
        if (near(i, [0x34, 0xd3, 0x99])) optimized++;
      }
      if (baseline > width / 2) rows.baseline.push(y);
      if (optimized > width / 2) rows.optimized.push(y);
    }
    return rows;
  });
}

test("the chart draws both series on a scale that grows past 60", async () => {
  const page = await freshPage();
  const status = await statusFrom(page);
  await page.locator(".badge[data-tab=jitter]").click();
  // 12 px stay free at the top and the bottom: the top of the scale is drawn at 12, 0 at height - 12.
  const within = (rows, y) => rows.length > 0 && rows.every((row) => Math.abs(row - y) <= 2);
  // Each drawing differs from the one before, so a drawing that has not changed yet never passes.
  const cases = [
    [{ baseline_history: [30, 30], optimized_history: [] }, (h) => [12 + (h - 24) / 2, h - 12]],
    [{ baseline_history: [120, 120, 120], optimized_history: [60, 60, 60] }, (h) => [12, 12 + (h - 24) / 2]],
    [{ baseline_history: [60, 60], optimized_history: [15, 15] }, (h) => [12, 12 + (h - 24) * 3 / 4]],
  ];
  for (const [answer, expected] of cases) {
    await status.show(answer);
    let drawn;
    const placed = () => {
      const [baseline, optimized] = expected(drawn.height);
      return within(drawn.baseline, baseline) && within(drawn.optimized, optimized);
    };
    await waitFor(async () => { drawn = await chartLineRows(page); return placed(); })
      .catch(() => assert.fail(`${JSON.stringify(answer)} drew ${JSON.stringify(drawn)}`));
  }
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
