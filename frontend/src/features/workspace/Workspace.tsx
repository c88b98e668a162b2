// One cluster's workspace: connect, edit SQL, run it, see one tab per result.
import { useEffect, useRef, useState } from "preact/hooks";
import type { EditorView } from "@codemirror/view";
import { tokenDetails, type ClustersApi } from "../../api/clusters";
import type { Connection, StatementResult } from "../../connection/protocol/client";
import { connect, rememberCredentials, rememberedCredentials, type Credentials } from "../../connection/session";
import { createEditor, textToRun, type RunScope } from "../../editor/sql_editor";
import type { Settings } from "../../settings";
import { ConnectForm } from "../connect/ConnectForm";
import { Results, type ResultTab } from "./Results";
import "./style.css";

interface Props {
  api: ClustersApi;
  settings: Settings;
  clusterId: string;
  back: () => void;
}

interface Target {
  name: string;
  where: string;
  user: string;
}

function describeError(e: unknown): string {
  if (e instanceof Error && e.name === "ServerError") return e.toString();
  return e instanceof Error ? e.message.charAt(0).toUpperCase() + e.message.slice(1) : String(e);
}

const docKey = (id: string) => `lumora.editor.${id}`;

export function Workspace({ api, settings, clusterId, back }: Props) {
  const [target, setTarget] = useState<Target | null | "missing">(null);
  const [conn, setConn] = useState<Connection | null>(null);
  const [connecting, setConnecting] = useState(false);
  const [connectError, setConnectError] = useState("");
  const [database, setDatabase] = useState("");
  const [tabs, setTabs] = useState<ResultTab[]>([]);
  const [active, setActive] = useState(0);
  const [running, setRunning] = useState<AbortController | null>(null);
  const [notice, setNotice] = useState("");
  const editorHost = useRef<HTMLDivElement>(null);
  const editor = useRef<EditorView | null>(null);
  const runRef = useRef<(sql: string, scope: RunScope) => void>(() => {});
  const remembered = rememberedCredentials(clusterId);

  useEffect(() => {
    const ctl = new AbortController();
    const token = tokenDetails(clusterId);
    api.list(ctl.signal).then(
      (list) => {
        const c = list.find((x) => x.id === clusterId);
        if (c) setTarget({ name: c.name, where: `${c.hostname}:${c.port}`, user: "" });
        else if (token) setTarget({ name: token.name || "Cluster", where: token.endpoint, user: token.user });
        else setTarget("missing");
      },
      (e) => {
        if (ctl.signal.aborted) return;
        if (token) setTarget({ name: token.name || "Cluster", where: token.endpoint, user: token.user });
        else setConnectError(`Could not load the clusters: ${(e as Error).message}`);
      },
    );
    return () => ctl.abort();
  }, [clusterId]);

  useEffect(() => () => conn?.close(), [conn]);

  useEffect(() => {
    if (!conn || !editorHost.current || editor.current) return;
    let saved = "";
    try {
      saved = sessionStorage.getItem(docKey(clusterId)) ?? "";
    } catch {
      // No storage: start empty.
    }
    editor.current = createEditor({
      parent: editorHost.current,
      doc: saved,
      onRun: (sql, scope) => runRef.current(sql, scope),
      onChange: (doc) => {
        try {
          sessionStorage.setItem(docKey(clusterId), doc);
        } catch {
          // Quota or disabled storage: the text just is not kept.
        }
      },
    });
    editor.current.focus();
    return () => {
      editor.current?.destroy();
      editor.current = null;
    };
  }, [conn !== null]);

  const doConnect = async (creds: Credentials, remember: boolean) => {
    setConnecting(true);
    setConnectError("");
    rememberCredentials(clusterId, remember ? creds : null);
    try {
      const c = await connect(settings.baseURL, { id: clusterId }, creds);
      setDatabase(creds.database);
      setNotice("");
      setConn(c);
    } catch (e) {
      setConnectError(describeError(e));
    } finally {
      setConnecting(false);
    }
  };

  const lost = (e: unknown) => {
    setConn(null);
    setNotice(`${describeError(e)}. Connect again to go on.`);
  };

  const run = async (sql: string) => {
    if (!conn || running || sql.trim() === "") return;
    const ctl = new AbortController();
    setRunning(ctl);
    const started = performance.now();
    const fresh: ResultTab[] = [];
    try {
      await conn.query(sql, {
        signal: ctl.signal,
        onResult: (r: StatementResult) => {
          const tab: ResultTab = { key: `${started}-${fresh.length}`, result: r, started, elapsedMs: r.kind === "rows" ? null : performance.now() - started };
          if (r.kind === "rows") {
            const off = r.subscribe(() => {
              if (r.done) {
                tab.elapsedMs = performance.now() - started;
                off();
                setTabs((t) => t.slice());
              }
            });
          }
          fresh.push(tab);
          setTabs(fresh.slice());
          // The newest result is in front; an error is always the last one.
          setActive(fresh.length - 1);
        },
      });
    } catch (e) {
      lost(e);
    } finally {
      setRunning(null);
    }
  };
  runRef.current = (sql) => void run(sql);

  const runFromButton = (scope: RunScope) => {
    if (editor.current) void run(textToRun(editor.current, scope));
  };

  const useDb = async (e: Event) => {
    e.preventDefault();
    if (!conn || database.trim() === "") return;
    try {
      await conn.useDatabase(database.trim());
      setNotice(`Using ${database.trim()}`);
    } catch (err) {
      if (err instanceof Error && err.name === "ServerError") setNotice(err.toString());
      else lost(err);
    }
  };

  const disconnect = () => {
    conn?.close();
    setConn(null);
    setTabs([]);
  };

  if (target === "missing") {
    return (
      <section class="page">
        <p class="error" role="alert">There is no cluster with the id {clusterId}.</p>
        <button type="button" onClick={back}>Back to the clusters</button>
      </section>
    );
  }

  const name = target?.name ?? "…";
  return (
    <section class="workspace">
      <header class="ws-head">
        <div class="ws-title">
          <h1>{name}</h1>
          {target && target.where && <span class="muted">{target.where}</span>}
        </div>
        <span class={"status " + (conn ? "on" : connecting ? "busy" : "off")} role="status" data-testid="status">
          {conn ? `Connected · ${conn.serverVersion}` : connecting ? "Connecting…" : "Not connected"}
        </span>
        {conn && (
          <form class="db-form" onSubmit={useDb}>
            <label for="ws-db" class="sr-only">Database</label>
            <input id="ws-db" placeholder="database" value={database} onInput={(e) => setDatabase(e.currentTarget.value)} spellcheck={false} />
            <button type="submit" class="quiet">Use</button>
          </form>
        )}
        {conn && <button type="button" class="quiet" onClick={disconnect}>Disconnect</button>}
      </header>
      {notice && <p class="notice" role="status">{notice}</p>}
      {!conn && target && (
        <div class="connect-wrap">
          <ConnectForm
            clusterName={name}
            initial={remembered}
            defaultUser={target.user}
            busy={connecting}
            error={connectError}
            onConnect={(c, r) => void doConnect(c, r)}
            onCancel={back}
          />
        </div>
      )}
      {!conn && !target && connectError && <p class="error" role="alert">{connectError}</p>}
      {conn && (
        <div class="ws-body">
          <div class="editor-pane">
            <div class="editor-bar">
              <button type="button" class="primary" disabled={!!running} onClick={() => runFromButton("statement")} title="Ctrl+Enter">Run</button>
              <button type="button" disabled={!!running} onClick={() => runFromButton("all")} title="Shift+Ctrl+Enter">Run all</button>
              {running && <button type="button" class="danger" onClick={() => running.abort()} title="Stops the query by closing the connection">Stop</button>}
              <span class="muted hint">Ctrl+Enter runs the statement under the cursor or the selection · Shift+Ctrl+Enter runs everything</span>
            </div>
            <div class="editor" ref={editorHost} data-testid="editor" />
          </div>
          <Results tabs={tabs} active={active} setActive={setActive} running={!!running} />
        </div>
      )}
    </section>
  );
}
