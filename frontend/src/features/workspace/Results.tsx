// One tab per result of a run: rows in a grid, or the statement's outcome.
import { useEffect, useState } from "preact/hooks";
import type { StatementResult } from "../../connection/protocol/client";
import { ResultGrid } from "../grid/ResultGrid";

export interface ResultTab {
  key: string;
  result: StatementResult;
  started: number;
  elapsedMs: number | null;
}

export function formatElapsed(ms: number | null): string {
  if (ms === null) return "…";
  return ms < 1000 ? `${Math.round(ms)} ms` : `${(ms / 1000).toFixed(2)} s`;
}

function tabLabel(t: ResultTab, i: number): string {
  const r = t.result;
  if (r.kind === "error") return `${i + 1} · Error ${r.error.code}`;
  if (r.kind === "ok") return `${i + 1} · ${r.affectedRows.toLocaleString("en-US")} affected`;
  return `${i + 1} · ${r.rows.count.toLocaleString("en-US")} rows`;
}

function Summary({ tab }: { tab: ResultTab }) {
  const r = tab.result;
  const time = formatElapsed(tab.elapsedMs);
  if (r.kind === "error") return <span data-testid="summary">Failed after {time}</span>;
  if (r.kind === "ok") {
    return (
      <span data-testid="summary">
        {r.affectedRows.toLocaleString("en-US")} {r.affectedRows === 1 ? "row" : "rows"} affected · {r.warnings} {r.warnings === 1 ? "warning" : "warnings"} · {time}
        {r.lastInsertId ? ` · last insert id ${r.lastInsertId}` : ""}
        {r.info ? ` · ${r.info}` : ""}
      </span>
    );
  }
  return (
    <span data-testid="summary">
      {r.rows.count.toLocaleString("en-US")} {r.rows.count === 1 ? "row" : "rows"}{r.done ? "" : " so far"} · {r.warnings} {r.warnings === 1 ? "warning" : "warnings"} · {time}
    </span>
  );
}

interface Props {
  tabs: ResultTab[];
  active: number;
  setActive: (i: number) => void;
  running: boolean;
}

export function Results({ tabs, active, setActive, running }: Props) {
  // Tabs labels show live row counts; refresh them a few times a second while rows arrive.
  const [, tick] = useState(0);
  useEffect(() => {
    if (!running) return;
    const t = setInterval(() => tick((n) => n + 1), 250);
    return () => clearInterval(t);
  }, [running]);

  if (tabs.length === 0) {
    return <div class="results empty-results muted">{running ? "Running…" : "Results appear here."}</div>;
  }
  const i = Math.min(active, tabs.length - 1);
  const tab = tabs[i];
  const r = tab.result;
  return (
    <div class="results">
      <div class="tabs" role="tablist">
        {tabs.map((t, n) => (
          <button
            type="button"
            role="tab"
            key={t.key}
            aria-selected={n === i}
            class={"tab" + (n === i ? " active" : "") + (t.result.kind === "error" ? " bad" : "")}
            onClick={() => setActive(n)}
          >
            {tabLabel(t, n)}
          </button>
        ))}
        <span class="tab-summary muted"><Summary tab={tab} /></span>
      </div>
      <div class="tab-body" role="tabpanel">
        {r.kind === "error" && (
          <div class="sql-error" role="alert" data-testid="sql-error">
            <strong>Error {r.error.code}{r.error.sqlState ? ` (${r.error.sqlState})` : ""}</strong>
            <p>{r.error.message}</p>
          </div>
        )}
        {r.kind === "ok" && <div class="ok-result" data-testid="ok-result"><Summary tab={tab} /></div>}
        {r.kind === "rows" && <ResultGrid key={tab.key} result={r} />}
      </div>
    </div>
  );
}
