// The interface inside another site's page, in headless Chromium: a page served from another loopback
// port frames it full size, and the player clicks where the SmartDNS switch is. The interface must not show
// there, so the click reaches nothing of the program.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { BASE, openBrowser, startDesktop, waitFor } from "./harness.mjs";

let desktop;
let browser;
let framer;
let framerUrl;

before(async () => {
  desktop = await startDesktop();
  browser = await openBrowser();
  framer = createServer((request, response) => {
    response.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    response.end(`<!doctype html><html><body style="margin:0">
      <iframe src="${BASE}" style="border:0;width:380px;height:580px"></iframe></body></html>`);
  });
  await new Promise((resolve) => framer.listen(0, "127.0.0.1", resolve));
  framerUrl = `http://127.0.0.1:${framer.address().port}/`;
});

after(async () => {
  await browser?.close();
  await desktop?.stop();
  await new Promise((resolve) => framer?.close(resolve) ?? resolve());
});

test("another page cannot frame the interface, and a click there changes nothing", async () => {
  // Where the switch is when the interface is its own window, of the frame's size.
  const own = await browser.context.newPage();
  await own.goto(BASE);
  const box = await own.locator("label:has(#dns-switch)").boundingBox();
  await own.close();
  assert.ok(box);

  const page = await browser.context.newPage();
  const reached = [];
  page.on("request", (request) => { if (request.url().startsWith(BASE)) reached.push(new URL(request.url()).pathname); });
  const framedAnswer = page.waitForResponse((response) => response.url() === BASE);
  await page.goto(framerUrl);
  const headers = (await framedAnswer).headers();
  assert.equal(headers["x-frame-options"], "DENY");
  assert.equal(headers["content-security-policy"], "frame-ancestors 'none'");

  const frame = page.frames().find((candidate) => candidate !== page.mainFrame());
  assert.ok(frame);
  await waitFor(async () => frame.url() !== "about:blank");
  assert.notEqual(frame.url(), BASE, "the interface's document is shown inside the other page");
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  // The interface would poll its status at once and post the switch at the click.
  await new Promise((resolve) => setTimeout(resolve, 2500));
  assert.deepEqual(reached, ["/"]);
  await page.close();
});
