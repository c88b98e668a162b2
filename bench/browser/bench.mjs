// Browser bench: a SELECT of 1,000,000 rows of 5 columns through the real server and MariaDB.
// Reports the time until the last row is shown as received, the page's JS heap growth against the
// bytes on the wire, the time to scroll to the last row, and the longest task while rows arrive.
// Usage: node bench/browser/bench.mjs <server binary> [rows]
import net from "node:net";
import { launch } from "../../frontend/e2e/browser.mjs";
import { startMariaDb, users } from "../../frontend/e2e/mariadb.mjs";
import { startServer } from "../../frontend/e2e/server.mjs";

const binary = process.argv[2];
const rows = Number(process.argv[3] ?? 1_000_000);
const sql = `select seq as id, concat('customer-', seq) as name, seq * 1.25 as amount, '2024-06-01 12:00:00' as created, if(seq % 3 = 0, null, 'active') as state from seq_1_to_${rows}`;

// Bytes the database sends for the result, measured on a plain TCP client of our own.
async function wireBytes(port) {
  const { Connection } = await import("../../frontend/src/connection/protocol/client.ts").catch(() => ({}));
  if (!Connection) return null;
  return new Promise((resolve, reject) => {
    const s = net.connect(port, "127.0.0.1");
    let bytes = 0;
    const t = { send: (b) => s.write(b), close: () => s.destroy(), onData: () => {}, onClose: () => {} };
    s.on("data", (d) => { bytes += d.length; t.onData(new Uint8Array(d.buffer, d.byteOffset, d.length)); });
    s.on("close", () => t.onClose("closed"));
    s.on("connect", async () => {
      try {
        const c = await Connection.open(t, { user: users.native.user, password: users.native.password, database: "e2e" });
        const before = bytes;
        await c.query(sql);
        resolve(bytes - before);
        c.close();
      } catch (e) { reject(e); }
    });
  });
}

const db = await startMariaDb();
const server = await startServer(binary, { baseURL: "/" });
const browser = await launch();
try {
  const page = browser.context.pages()[0] ?? (await browser.context.newPage());
  const cdp = await browser.context.newCDPSession(page);
  await cdp.send("Performance.enable");
  // The JS heap with the typed arrays' backing stores, which hold the rows.
  const heap = async () => {
    await cdp.send("HeapProfiler.collectGarbage");
    const usage = await cdp.send("Runtime.getHeapUsage");
    return usage.usedSize + (usage.backingStorageSize ?? 0);
  };
  const created = await fetch(`${server.url}api/clusters`, {
    method: "POST",
    body: JSON.stringify({ name: "bench", hostname: "127.0.0.1", port: db.port }),
  }).then((r) => r.json());
  await page.goto(`${server.url}clusters/${created.cluster.id}`);
  await page.fill("#c-user", users.native.user);
  await page.fill("#c-pass", users.native.password);
  await page.fill("#c-db", "e2e");
  await page.getByRole("button", { name: "Connect", exact: true }).click();
  await page.getByTestId("status").filter({ hasText: /^Connected · / }).waitFor({ timeout: 30000 });
  await page.locator(".cm-content").fill(sql);
  await page.evaluate(() => {
    window.__longest = 0;
    window.__long = [];
    window.__t0 = performance.now();
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) {
        window.__longest = Math.max(window.__longest, e.duration);
        window.__long.push(`${Math.round(e.startTime - window.__t0)}+${Math.round(e.duration)}`);
      }
    }).observe({ type: "longtask", buffered: false });
  });
  const heapBefore = await heap();
  const started = Date.now();
  await page.locator(".cm-content").press("Control+Enter");
  await page.getByTestId("row-count").filter({ hasText: new RegExp(`^${rows.toLocaleString("en-US")} rows$`) }).waitFor({ timeout: 300000 });
  const allShownMs = Date.now() - started;
  const longestTaskMs = await page.evaluate(() => window.__longest);
  const longTasks = await page.evaluate(() => window.__long.join(" "));
  const heapAfter = await heap();
  const scrollStart = Date.now();
  await page.getByRole("button", { name: "Last row" }).click();
  await page.locator(`.grid-row[data-row="${rows - 1}"]`).waitFor({ timeout: 30000 });
  const scrollMs = Date.now() - scrollStart;
  const wire = await wireBytes(db.port).catch(() => null);
  const mb = (n) => (n / 1048576).toFixed(1) + " MiB";
  console.log(`rows                          ${rows.toLocaleString("en-US")} (5 columns)`);
  console.log(`time to last row shown         ${(allShownMs / 1000).toFixed(2)} s`);
  console.log(`longest task while arriving    ${Math.round(longestTaskMs)} ms (goal: under 200 ms); tasks over 50 ms (start+duration): ${longTasks || "none"}`);
  console.log(`JS heap growth                 ${mb(heapAfter - heapBefore)} (before ${mb(heapBefore)}, after ${mb(heapAfter)})`);
  if (wire) console.log(`result on the wire            ${mb(wire)}; heap growth / wire = ${((heapAfter - heapBefore) / wire).toFixed(2)} (goal: at most 2)`);
  console.log(`scroll to the last row         ${scrollMs} ms (goal: under 1000 ms)`);
} finally {
  await browser.close();
  await server.stop();
  await db.stop();
}
