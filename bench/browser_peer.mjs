// The Playwright side of bench/browser_peers.py: one headless Chromium (the
// same Debian program observe drives) answering commands given as JSON lines
// on stdin, one JSON line each on stdout.
//   {"cmd": "goto", "url": "..."}  loads the page
//   {"cmd": "aria"}                 Playwright's bare aria snapshot of the page
//   {"cmd": "fair"}                 what an observe reads: the aria snapshot, the
//                                   boxes of every element and text in one
//                                   evaluate, one screenshot
// Each answer carries the time it took in milliseconds.
import { createInterface } from "node:readline";
import { chromium } from "playwright-core";

const browser = await chromium.launch({
  executablePath: process.env.QEL_PEER_CHROMIUM || "/usr/bin/chromium",
  args: process.getuid && process.getuid() === 0 ? ["--no-sandbox"] : [],
});
const width = Number(process.env.QEL_PEER_WIDTH || 1280);
const height = Number(process.env.QEL_PEER_HEIGHT || 720);
const page = await browser.newPage({ viewport: { width, height } });

// Every element's and every non-blank text's box, in document order.
function boxes() {
  const out = [];
  const walker = document.createTreeWalker(document.documentElement, NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_TEXT);
  const range = document.createRange();
  for (let n = walker.currentNode; n; n = walker.nextNode()) {
    let r;
    if (n.nodeType === Node.TEXT_NODE) {
      if (!n.data.trim()) continue;
      range.selectNodeContents(n);
      r = range.getBoundingClientRect();
    } else {
      r = n.getBoundingClientRect();
    }
    out.push([r.x, r.y, r.width, r.height]);
  }
  return out;
}

const lines = createInterface({ input: process.stdin });
for await (const line of lines) {
  const msg = JSON.parse(line);
  const t0 = performance.now();
  let size = 0;
  if (msg.cmd === "goto") {
    await page.goto(msg.url, { waitUntil: "load" });
  } else if (msg.cmd === "aria") {
    size = (await page.locator("body").ariaSnapshot()).length;
  } else if (msg.cmd === "fair") {
    const snapshot = await page.locator("body").ariaSnapshot();
    const found = await page.evaluate(boxes);
    const shot = await page.screenshot();
    size = snapshot.length + found.length + shot.length;
  } else if (msg.cmd === "quit") {
    break;
  }
  process.stdout.write(JSON.stringify({ ms: performance.now() - t0, size }) + "\n");
}
await browser.close();
// Standard input may still be open: nothing else is left to do.
process.exit(0);
