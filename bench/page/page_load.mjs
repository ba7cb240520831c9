// Time from navigation to DOMContentLoaded of the interface page, served by the desktop program's test
// build, in Debian's headless Chromium: the median of 20 fresh loads, printed in milliseconds.

import { BASE, openBrowser, startDesktop } from "../../tests/page/harness.mjs";

const LOADS = 20;
const desktop = await startDesktop();
const browser = await openBrowser();
try {
  const times = [];
  for (let i = 0; i < LOADS; i++) {
    const page = await browser.context.newPage();
    await page.goto(`${BASE}index.html?load=${i}`, { waitUntil: "domcontentloaded" });
    const ms = await page.evaluate(() => {
      const [entry] = performance.getEntriesByType("navigation");
      return entry.domContentLoadedEventEnd - entry.startTime;
    });
    times.push(ms);
    await page.close();
  }
  times.sort((a, b) => a - b);
  const median = (times[LOADS / 2 - 1] + times[LOADS / 2]) / 2;
  console.log(`page load (DOMContentLoaded), median of ${LOADS}: ${median.toFixed(1)} ms ` +
              `(min ${times[0].toFixed(1)}, max ${times[LOADS - 1].toFixed(1)})`);
} finally {
  await browser.close();
  await desktop.stop();
}
