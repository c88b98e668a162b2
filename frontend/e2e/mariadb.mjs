// A throw-away MariaDB on a loopback port, with one user per authentication plugin under test.
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { freePort, waitFor } from "./util.mjs";

export const users = {
  native: { user: "lumora_native", password: "native-Pw1" },
  ed25519: { user: "lumora_ed", password: "ed-Pw-2" },
};

function sql(socket, statements) {
  execFileSync("mariadb", ["--no-defaults", "-S", socket, "-uroot", "-e", statements], { stdio: ["ignore", "pipe", "pipe"] });
}

export async function startMariaDb() {
  const dir = mkdtempSync(join(tmpdir(), "lumora-mariadb-"));
  const data = join(dir, "data");
  const socket = join(dir, "mysqld.sock");
  execFileSync("mariadb-install-db", ["--no-defaults", `--datadir=${data}`, "--user=root", "--auth-root-authentication-method=socket", "--skip-test-db"], { stdio: "ignore" });
  const port = await freePort();
  const args = ["--no-defaults", `--datadir=${data}`, `--socket=${socket}`, `--port=${port}`, "--bind-address=127.0.0.1",
    "--skip-name-resolve", "--innodb-buffer-pool-size=64M", "--innodb-log-file-size=32M", "--skip-log-bin", `--pid-file=${join(dir, "pid")}`];
  if (process.getuid?.() === 0) args.push("--user=root");
  const proc = spawn("mariadbd", args, { stdio: ["ignore", "ignore", "pipe"] });
  let log = "";
  proc.stderr.on("data", (d) => (log += d));
  await waitFor(() => existsSync(socket), 30000, () => `MariaDB did not start:\n${log}`);
  await waitFor(() => {
    try {
      sql(socket, "select 1");
      return true;
    } catch {
      return false;
    }
  }, 30000, () => `MariaDB does not answer:\n${log}`);
  const { native, ed25519 } = users;
  let ed25519Ready = false;
  sql(socket, `DELETE FROM mysql.global_priv WHERE User=''; FLUSH PRIVILEGES;
    CREATE USER '${native.user}'@'%' IDENTIFIED VIA mysql_native_password USING PASSWORD('${native.password}');
    GRANT ALL ON *.* TO '${native.user}'@'%'; CREATE DATABASE e2e;`);
  try {
    sql(socket, `INSTALL SONAME 'auth_ed25519';
      CREATE USER '${ed25519.user}'@'%' IDENTIFIED VIA ed25519 USING PASSWORD('${ed25519.password}');
      GRANT ALL ON *.* TO '${ed25519.user}'@'%';`);
    ed25519Ready = true;
  } catch {
    // The plugin is not installed here: its case is skipped.
  }
  return {
    port,
    ed25519Ready,
    async stop() {
      proc.kill("SIGTERM");
      await new Promise((r) => (proc.exitCode !== null ? r() : proc.once("exit", r)));
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
