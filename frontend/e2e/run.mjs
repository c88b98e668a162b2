// End-to-end: the built server and a real MariaDB on loopback, driven in Debian's Chromium.
// Usage: node e2e/run.mjs <server binary>
import { launch } from "./browser.mjs";
import { startMariaDb, users } from "./mariadb.mjs";
import { startServer } from "./server.mjs";

const binary = process.argv[2];
if (!binary) {
  console.error("usage: node e2e/run.mjs <server binary>");
  process.exit(2);
}

const results = [];
async function test(name, fn) {
  const started = Date.now();
  try {
    await fn();
    results.push(true);
    console.log(`  ✓ ${name} (${Date.now() - started} ms)`);
  } catch (e) {
    results.push(false);
    console.log(`  ✗ ${name}\n    ${String(e?.stack ?? e).split("\n").slice(0, 6).join("\n    ")}`);
  }
}

function expect(cond, message) {
  if (!cond) throw new Error(message);
}

const timeout = { timeout: 30000 };

async function addCluster(page, { name, port, user, password }) {
  await page.getByRole("button", { name: "Add cluster" }).click();
  // The server's rules are checked before sending.
  await page.fill("#f-host", "127.0.0.1");
  await page.getByRole("button", { name: "Save cluster" }).click();
  await page.getByTestId("form-error").filter({ hasText: "The cluster name cannot be empty." }).waitFor(timeout);
  await page.fill("#f-name", "x".repeat(41));
  await page.getByTestId("form-error").filter({ hasText: "cannot be longer than 40 characters" }).waitFor(timeout);
  await page.fill("#f-name", name);
  await page.fill("#f-port", String(port));
  await page.fill("#f-desc", "MariaDB started by the end-to-end test");
  // A wrong password is refused by the database, with its code.
  await page.fill("#t-user", user);
  await page.fill("#t-pass", "wrong");
  await page.getByRole("button", { name: "Test connection" }).click();
  await page.getByTestId("test-result").filter({ hasText: "ERROR 1045 (28000)" }).waitFor(timeout);
  await page.fill("#t-pass", password);
  await page.getByRole("button", { name: "Test connection" }).click();
  await page.getByTestId("test-result").filter({ hasText: /^Connected: server version 10\./ }).waitFor(timeout);
  await page.getByRole("button", { name: "Save cluster" }).click();
  await page.getByTestId("cluster").filter({ hasText: name }).waitFor(timeout);
}

async function connect(page, { user, password, database }) {
  await page.fill("#c-user", user);
  await page.fill("#c-pass", password);
  await page.fill("#c-db", database);
  await page.getByRole("button", { name: "Connect", exact: true }).click();
  await page.getByTestId("status").filter({ hasText: /^Connected · / }).waitFor(timeout);
}

async function runSql(page, sql, all = true) {
  const editor = page.locator(".cm-content");
  await editor.click();
  await page.keyboard.press("Control+A");
  await page.keyboard.press("Delete");
  await editor.fill(sql);
  await page.keyboard.press(all ? "Shift+Control+Enter" : "Control+Enter");
}

async function scenario(server, db, label) {
  const browser = await launch();
  const page = browser.context.pages()[0] ?? (await browser.context.newPage());
  const origin = new URL(server.url).origin;
  const foreign = [];
  page.on("request", (r) => {
    if (!r.url().startsWith(origin) && !r.url().startsWith("data:")) foreign.push(r.url());
  });
  const pageErrors = [];
  page.on("pageerror", (e) => pageErrors.push(e.message));
  const name = `e2e ${label}`;
  try {
    await test(`${label}: the page loads under its base URL with its settings`, async () => {
      await page.goto(server.url);
      await page.getByRole("heading", { name: "Clusters" }).waitFor(timeout);
      expect(await page.title() === "Orvanthe Lumora", "title");
      expect(await page.evaluate(() => window.BASE_URL) === new URL(server.url).pathname, "BASE_URL global");
    });

    await test(`${label}: a cluster is added through the form after a test connection`, async () => {
      await addCluster(page, { name, port: db.port, ...users.native });
    });

    await test(`${label}: connecting with mysql_native_password, 100000 rows go in and come back`, async () => {
      await page.getByRole("link", { name: new RegExp(name) }).click();
      await connect(page, { ...users.native, database: "e2e" });
      const table = `t_${label.replace(/\W/g, "")}`;
      await runSql(page, `drop table if exists ${table};
create table ${table} (id int primary key, name varchar(40), note varchar(40) null);
insert into ${table} select seq, concat('name-', seq), if(seq % 2 = 0, null, '') from seq_1_to_100000;`);
      await page.getByTestId("ok-result").filter({ hasText: /^100,000 rows affected/ }).waitFor(timeout);
      await runSql(page, `select * from ${table} order by id`);
      await page.getByTestId("row-count").filter({ hasText: /^100,000 rows$/ }).waitFor({ timeout: 60000 });
      await page.getByRole("button", { name: "Last row" }).click();
      const last = page.locator('.grid-row[data-row="99999"]');
      await last.waitFor(timeout);
      const cells = await last.locator(".grid-cell").allTextContents();
      expect(JSON.stringify(cells) === JSON.stringify(["100000", "name-100000", "NULL"]), `last row ${JSON.stringify(cells)}`);
      const nullCell = last.locator(".grid-cell").nth(2);
      expect((await nullCell.getAttribute("class")).includes("null"), "NULL is marked");
      const before = page.locator('.grid-row[data-row="99998"] .grid-cell').nth(2);
      expect(await before.textContent() === "" && !(await before.getAttribute("class")).includes("null"), "empty text is not NULL");
    });

    await test(`${label}: an SQL error shows its code and message`, async () => {
      await runSql(page, "select * from no_such_table", false);
      const err = page.getByTestId("sql-error");
      await err.filter({ hasText: "Error 1146 (42S02)" }).waitFor(timeout);
      expect((await err.textContent()).includes("no_such_table"), "message names the table");
    });

    if (db.ed25519Ready) {
      await test(`${label}: connecting as a user of the ed25519 plugin`, async () => {
        await page.getByRole("button", { name: "Disconnect" }).click();
        await connect(page, { ...users.ed25519, database: "" });
        await runSql(page, "select current_user()", false);
        await page.locator(".grid-cell").filter({ hasText: `${users.ed25519.user}@%` }).waitFor(timeout);
      });
    }

    await test(`${label}: the cluster is deleted after confirmation`, async () => {
      await page.getByRole("link", { name: "Lumora" }).click();
      await page.getByRole("button", { name: `Delete ${name}` }).click();
      await page.getByRole("alertdialog").getByRole("button", { name: "Delete" }).click();
      await page.getByText("No clusters yet.").waitFor(timeout);
      const res = await fetch(`${server.url}api/clusters`);
      expect((await res.text()).trim() === '{"clusters":[]}', "the server's list is empty");
    });

    await test(`${label}: the page asked no host but the server and raised no script error`, async () => {
      expect(foreign.length === 0, `requests elsewhere: ${foreign.join(", ")}`);
      expect(pageErrors.length === 0, `script errors: ${pageErrors.join("; ")}`);
    });
  } finally {
    await browser.close();
  }
}

const db = await startMariaDb();
try {
  for (const baseURL of ["/", "/lumora/"]) {
    const server = await startServer(binary, { baseURL });
    console.log(`server at ${server.url}`);
    try {
      await scenario(server, db, baseURL === "/" ? "root" : "lumora");
    } finally {
      await server.stop();
    }
  }
} finally {
  await db.stop();
}

const passed = results.filter(Boolean).length;
console.log(`${passed} passed, ${results.length - passed} failed`);
process.exit(passed === results.length && results.length > 0 ? 0 : 1);
