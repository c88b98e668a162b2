// Adding a cluster: every field the API takes, the server's checks shown before sending, and a
// test connection through the proxy before saving.
import { useRef, useState } from "preact/hooks";
import {
  descriptionMaxLength, emptyCluster, nameMaxLength, profileMaxLength, profiles, validateCluster,
  type ClusterInfo, type ClustersApi, type MonitoringInfo,
} from "../../api/clusters";
import { testConnection } from "../../connection/session";
import type { Settings } from "../../settings";

interface Props {
  api: ClustersApi;
  settings: Settings;
  onCancel: () => void;
  onSaved: (c: ClusterInfo) => void;
}

function emptyMonitoring(): MonitoringInfo {
  return {
    isLocal: true, reuseCredentials: true, monitoringDatabaseName: "metrics", monitoringClusterName: null,
    port: null, hostname: null, username: null, password: null,
  };
}

const byteLength = (s: string) => new TextEncoder().encode(s).length;

function Counter({ value, max }: { value: string; max: number }) {
  const n = byteLength(value);
  return <span class={"counter" + (n > max ? " over" : "")}>{n}/{max}</span>;
}

export function ClusterForm({ api, settings, onCancel, onSaved }: Props) {
  const [c, setC] = useState<ClusterInfo>(emptyCluster());
  const [portText, setPortText] = useState("3306");
  const [tried, setTried] = useState(false);
  const [saving, setSaving] = useState(false);
  const [serverError, setServerError] = useState("");
  const [testUser, setTestUser] = useState("");
  const [testPassword, setTestPassword] = useState("");
  const [testState, setTestState] = useState<{ kind: "idle" | "busy" | "ok" | "fail"; text: string }>({ kind: "idle", text: "" });
  const testAbort = useRef<AbortController | null>(null);

  const port = /^[+-]?\d+$/.test(portText.trim()) ? Number(portText.trim()) : NaN;
  const record: ClusterInfo = { ...c, port };
  const problem = Number.isNaN(port) ? "the port must be a whole number" : validateCluster(record);

  const set = <K extends keyof ClusterInfo>(key: K, value: ClusterInfo[K]) => setC({ ...c, [key]: value });
  const setMon = <K extends keyof MonitoringInfo>(key: K, value: MonitoringInfo[K]) => setC({ ...c, monitoring: { ...c.monitoring!, [key]: value } });
  const optText = (v: string) => (v === "" ? null : v);

  const submit = async (e: Event) => {
    e.preventDefault();
    setTried(true);
    setServerError("");
    if (problem) return;
    setSaving(true);
    try {
      const { id: _ignored, ...body } = record;
      onSaved(await api.create(body));
    } catch (err) {
      setServerError((err as Error).message);
    } finally {
      setSaving(false);
    }
  };

  const runTest = async () => {
    testAbort.current?.abort();
    if (c.hostname === "" || Number.isNaN(port)) {
      setTestState({ kind: "fail", text: "Enter the host and port first." });
      return;
    }
    const ctl = new AbortController();
    testAbort.current = ctl;
    setTestState({ kind: "busy", text: `Connecting to ${c.hostname}:${port}…` });
    try {
      const version = await testConnection(settings.baseURL, c.hostname, port, { user: testUser, password: testPassword, database: "", allowClearPassword: false }, ctl.signal);
      setTestState({ kind: "ok", text: `Connected: server version ${version}` });
    } catch (err) {
      if (!ctl.signal.aborted) setTestState({ kind: "fail", text: String(err instanceof Error && err.name === "ServerError" ? err.toString() : (err as Error).message) });
    }
  };

  const m = c.monitoring;
  return (
    <section class="page form-page">
      <header class="page-head">
        <h1>Add cluster</h1>
      </header>
      <form class="cluster-form" onSubmit={submit} noValidate>
        <div class="field">
          <label for="f-name">Name <Counter value={c.name} max={nameMaxLength} /></label>
          <input id="f-name" name="name" value={c.name} onInput={(e) => set("name", e.currentTarget.value)} required autoFocus autoComplete="off" />
        </div>
        <div class="row">
          <div class="field grow">
            <label for="f-host">Host</label>
            <input id="f-host" name="hostname" value={c.hostname} onInput={(e) => set("hostname", e.currentTarget.value.trim())} required placeholder="db.example.internal" autoComplete="off" spellcheck={false} />
          </div>
          <div class="field port">
            <label for="f-port">Port</label>
            <input id="f-port" name="port" inputMode="numeric" value={portText} onInput={(e) => setPortText(e.currentTarget.value)} />
          </div>
        </div>
        <div class="field">
          <label for="f-desc">Description <Counter value={c.description} max={descriptionMaxLength} /></label>
          <input id="f-desc" name="description" value={c.description} onInput={(e) => set("description", e.currentTarget.value)} autoComplete="off" />
        </div>
        <div class="field">
          <label for="f-profile">Profile <Counter value={c.profile} max={profileMaxLength} /></label>
          <input id="f-profile" name="profile" list="profiles" value={c.profile} onInput={(e) => set("profile", e.currentTarget.value)} autoComplete="off" />
          <datalist id="profiles">{profiles.map((p) => <option value={p} />)}</datalist>
        </div>
        <fieldset class="checks">
          <legend>Connection options</legend>
          <label><input type="checkbox" name="websocket" checked={c.websocket} onChange={(e) => setC({ ...c, websocket: e.currentTarget.checked, websocketSSL: e.currentTarget.checked && c.websocketSSL })} /> The cluster speaks WebSocket itself</label>
          <label class={c.websocket ? "" : "disabled"}><input type="checkbox" name="websocketSSL" checked={c.websocketSSL} disabled={!c.websocket} onChange={(e) => set("websocketSSL", e.currentTarget.checked)} /> … over TLS</label>
          <label><input type="checkbox" name="kerberosAutoLogin" checked={c.kerberosAutoLogin} onChange={(e) => set("kerberosAutoLogin", e.currentTarget.checked)} /> Log on with Kerberos automatically</label>
          <label><input type="checkbox" name="monitoring" checked={m !== null} onChange={(e) => set("monitoring", e.currentTarget.checked ? emptyMonitoring() : null)} /> Collect monitoring data</label>
        </fieldset>
        {m && (
          <fieldset class="monitoring">
            <legend>Monitoring</legend>
            <div class="row">
              <div class="field grow">
                <label for="m-db">Database</label>
                <input id="m-db" value={m.monitoringDatabaseName} onInput={(e) => setMon("monitoringDatabaseName", e.currentTarget.value)} />
              </div>
              <div class="field grow">
                <label for="m-cluster">Cluster name (optional)</label>
                <input id="m-cluster" value={m.monitoringClusterName ?? ""} onInput={(e) => setMon("monitoringClusterName", optText(e.currentTarget.value))} />
              </div>
            </div>
            <label><input type="checkbox" checked={m.isLocal} onChange={(e) => setMon("isLocal", e.currentTarget.checked)} /> The data lives in this cluster</label>
            {!m.isLocal && (
              <>
                <div class="row">
                  <div class="field grow">
                    <label for="m-host">Host</label>
                    <input id="m-host" value={m.hostname ?? ""} onInput={(e) => setMon("hostname", optText(e.currentTarget.value))} />
                  </div>
                  <div class="field port">
                    <label for="m-port">Port</label>
                    <input id="m-port" inputMode="numeric" value={m.port ?? ""} onInput={(e) => { const v = e.currentTarget.value.trim(); setMon("port", v === "" || !/^\d+$/.test(v) ? null : Number(v)); }} />
                  </div>
                </div>
                <label><input type="checkbox" checked={m.reuseCredentials} onChange={(e) => setMon("reuseCredentials", e.currentTarget.checked)} /> Use the same login as this cluster</label>
                {!m.reuseCredentials && (
                  <div class="row">
                    <div class="field grow">
                      <label for="m-user">User</label>
                      <input id="m-user" value={m.username ?? ""} autoComplete="off" onInput={(e) => setMon("username", optText(e.currentTarget.value))} />
                    </div>
                    <div class="field grow">
                      <label for="m-pass">Password</label>
                      <input id="m-pass" type="password" autoComplete="new-password" value={m.password ?? ""} onInput={(e) => setMon("password", optText(e.currentTarget.value))} />
                    </div>
                  </div>
                )}
              </>
            )}
          </fieldset>
        )}

        <fieldset class="test">
          <legend>Test connection</legend>
          <p class="muted">Tries the host and port through the server. The login is used for this test only and is not saved.</p>
          <div class="row">
            <div class="field grow">
              <label for="t-user">User</label>
              <input id="t-user" name="testUser" value={testUser} autoComplete="off" onInput={(e) => setTestUser(e.currentTarget.value)} />
            </div>
            <div class="field grow">
              <label for="t-pass">Password</label>
              <input id="t-pass" name="testPassword" type="password" autoComplete="off" value={testPassword} onInput={(e) => setTestPassword(e.currentTarget.value)} />
            </div>
            <button type="button" onClick={() => void runTest()} disabled={testState.kind === "busy"}>Test connection</button>
          </div>
          {testState.kind !== "idle" && <p class={"test-result " + testState.kind} role="status" data-testid="test-result">{testState.text}</p>}
        </fieldset>

        {tried && problem && <p class="error" role="alert" data-testid="form-error">{problem.charAt(0).toUpperCase() + problem.slice(1)}.</p>}
        {serverError && <p class="error" role="alert" data-testid="form-error">{serverError}</p>}
        <div class="actions">
          <button type="button" onClick={onCancel}>Cancel</button>
          <button type="submit" class="primary" disabled={saving}>{saving ? "Saving…" : "Save cluster"}</button>
        </div>
      </form>
    </section>
  );
}
