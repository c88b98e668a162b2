// Starts the built server on a loopback port with its own state file and base URL.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { freePort, waitFor } from "./util.mjs";

export async function startServer(binary, { baseURL = "/", extraConfig = "" } = {}) {
  const dir = mkdtempSync(join(tmpdir(), "lumora-server-"));
  const state = join(dir, "state.hcl");
  const config = join(dir, "config.hcl");
  writeFileSync(state, "version = 1\n\n\n");
  writeFileSync(config, `BaseURL = "${baseURL}"\n${extraConfig}`);
  const port = await freePort();
  const proc = spawn(binary, ["--config", config, "--state", state, "--host", "127.0.0.1", "--port", String(port)], { stdio: ["ignore", "pipe", "pipe"] });
  let log = "";
  proc.stdout.on("data", (d) => (log += d));
  proc.stderr.on("data", (d) => (log += d));
  const url = `http://127.0.0.1:${port}${baseURL}`;
  await waitFor(async () => {
    if (proc.exitCode !== null) throw new Error(`the server exited with ${proc.exitCode}:\n${log}`);
    try {
      return (await fetch(`${url}api/ping`)).ok;
    } catch {
      return false;
    }
  }, 20000, () => `the server did not answer on ${url}:\n${log}`);
  return {
    url,
    log: () => log,
    async stop() {
      proc.kill("SIGINT");
      const exited = new Promise((r) => (proc.exitCode !== null ? r() : proc.once("exit", r)));
      const timer = setTimeout(() => proc.kill("SIGKILL"), 5000);
      await exited;
      clearTimeout(timer);
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
