// The result grid: virtual rows over the compact row store, redrawn at most once per frame while
// rows arrive; adjustable column widths; a selected cell to copy from.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import type { ResultSet } from "../../connection/protocol/client";
import { numericTypes } from "../../connection/protocol/constants";
import { cellText, rowAsText, shortText } from "./cells";
import { copyText } from "./clipboard";
import "./style.css";

export const rowHeightPx = 24;
const headerHeightPx = 28;
const gutterWidthPx = 64;
// Browsers cap an element's height; past this the scroll position maps to rows proportionally.
const maxScrollPx = 8_000_000;

const px = (n: number) => `${n}px`;

function initialWidths(rs: ResultSet): number[] {
  const sample = Math.min(rs.rows.count, 100);
  return rs.columns.map((col, c) => {
    let chars = col.name.length + 2;
    for (let i = 0; i < sample; i++) {
      const t = cellText(rs.rows.cells(i)[c], col);
      chars = Math.max(chars, t === null ? 4 : Math.min(t.length, 48));
    }
    return Math.max(64, Math.min(400, Math.round(chars * 7.6 + 22)));
  });
}

export function ResultGrid({ result }: { result: ResultSet }) {
  const [rowCount, setRowCount] = useState(result.rows.count);
  const [scrollTop, setScrollTop] = useState(0);
  const [viewHeight, setViewHeight] = useState(400);
  const [widths, setWidths] = useState<number[] | null>(result.rows.count > 0 ? initialWidths(result) : null);
  const [selected, setSelected] = useState<{ row: number; col: number } | null>(null);
  const [note, setNote] = useState("");
  const scroller = useRef<HTMLDivElement>(null);

  // Follow arriving rows, redrawing at most once per frame.
  useEffect(() => {
    let frame = 0;
    const update = () => {
      frame = 0;
      setRowCount(result.rows.count);
    };
    const unsubscribe = result.subscribe(() => {
      if (!frame) frame = requestAnimationFrame(update);
    });
    update();
    return () => {
      unsubscribe();
      if (frame) cancelAnimationFrame(frame);
    };
  }, [result]);

  useEffect(() => {
    if (widths === null && rowCount > 0) setWidths(initialWidths(result));
  }, [rowCount, widths, result]);

  useLayoutEffect(() => {
    const el = scroller.current!;
    const ro = new ResizeObserver(() => setViewHeight(el.clientHeight));
    ro.observe(el);
    setViewHeight(el.clientHeight);
    return () => ro.disconnect();
  }, []);

  const colWidths = widths ?? result.columns.map(() => 120);
  const totalWidth = gutterWidthPx + colWidths.reduce((a, b) => a + b, 0);
  const bodyHeight = Math.max(0, viewHeight - headerHeightPx);
  const visibleRows = Math.ceil(bodyHeight / rowHeightPx) + 1;
  const fullPx = rowCount * rowHeightPx;
  const scaled = fullPx > maxScrollPx;
  const scrollPx = scaled ? maxScrollPx : fullPx;
  const range = Math.max(1, headerHeightPx + scrollPx - viewHeight);

  let first: number;
  let offset: number;
  if (!scaled) {
    first = Math.floor(scrollTop / rowHeightPx);
    offset = scrollTop - first * rowHeightPx;
  } else {
    const exact = (Math.min(scrollTop, range) / range) * Math.max(0, rowCount - visibleRows + 1);
    first = Math.floor(exact);
    offset = (exact - first) * rowHeightPx;
  }
  first = Math.max(0, Math.min(first, Math.max(0, rowCount - 1)));
  const last = Math.min(rowCount, first + visibleRows);

  const rowTop = (row: number) => (scaled ? (row / Math.max(1, rowCount - visibleRows + 1)) * range : row * rowHeightPx);

  const scrollToRow = (row: number) => {
    const el = scroller.current;
    if (!el) return;
    if (scaled) {
      el.scrollTop = rowTop(row);
    } else if (row * rowHeightPx < el.scrollTop) {
      el.scrollTop = row * rowHeightPx;
    } else if ((row + 1) * rowHeightPx > el.scrollTop + bodyHeight) {
      el.scrollTop = (row + 1) * rowHeightPx - bodyHeight;
    }
  };

  const textOf = (row: number): (string | null)[] => result.rows.cells(row).map((b, c) => cellText(b, result.columns[c]));

  const flash = (msg: string) => {
    setNote(msg);
    setTimeout(() => setNote(""), 1500);
  };
  const copyCell = async () => {
    if (!selected) return;
    const v = textOf(selected.row)[selected.col];
    await copyText(v === null ? "NULL" : v);
    flash("Cell copied");
  };
  const copyRow = async () => {
    if (!selected) return;
    await copyText(rowAsText(textOf(selected.row)));
    flash("Row copied");
  };

  const onKeyDown = (e: KeyboardEvent) => {
    const mod = e.ctrlKey || e.metaKey;
    if (mod && e.key.toLowerCase() === "c") {
      e.preventDefault();
      void (e.shiftKey ? copyRow() : copyCell());
      return;
    }
    if (rowCount === 0) return;
    const cur = selected ?? { row: first, col: 0 };
    let { row, col } = cur;
    switch (e.key) {
      case "ArrowDown": row++; break;
      case "ArrowUp": row--; break;
      case "ArrowLeft": col--; break;
      case "ArrowRight": col++; break;
      case "PageDown": row += visibleRows - 2; break;
      case "PageUp": row -= visibleRows - 2; break;
      case "Home": if (mod) row = 0; else col = 0; break;
      case "End": if (mod) row = rowCount - 1; else col = result.columns.length - 1; break;
      default: return;
    }
    e.preventDefault();
    row = Math.max(0, Math.min(rowCount - 1, row));
    col = Math.max(0, Math.min(result.columns.length - 1, col));
    setSelected({ row, col });
    scrollToRow(row);
  };

  const startResize = (c: number, e: MouseEvent) => {
    e.preventDefault();
    e.stopPropagation();
    const startX = e.clientX;
    const startW = colWidths[c];
    const move = (ev: MouseEvent) => {
      const next = colWidths.slice();
      next[c] = Math.max(40, startW + ev.clientX - startX);
      setWidths(next);
    };
    const up = () => {
      window.removeEventListener("mousemove", move);
      window.removeEventListener("mouseup", up);
    };
    window.addEventListener("mousemove", move);
    window.addEventListener("mouseup", up);
  };

  const numeric = useMemo(() => result.columns.map((c) => numericTypes.has(c.type)), [result]);

  const rows = [];
  for (let r = first; r < last; r++) {
    const cells = textOf(r);
    rows.push(
      <div class={"grid-row" + (r % 2 ? " odd" : "")} key={r} role="row" aria-rowindex={r + 2} data-row={r}>
        <div class="grid-gutter" style={{ width: px(gutterWidthPx) }} onClick={() => setSelected({ row: r, col: selected?.col ?? 0 })}>{r + 1}</div>
        {cells.map((v, c) => (
          <div
            role="gridcell"
            class={"grid-cell" + (v === null ? " null" : "") + (numeric[c] ? " num" : "") + (selected && selected.row === r && selected.col === c ? " selected" : "")}
            style={{ width: px(colWidths[c]) }}
            onMouseDown={() => setSelected({ row: r, col: c })}
            title={v !== null && v.length > 40 ? shortText(v) : undefined}
          >
            {v === null ? "NULL" : shortText(v)}
          </div>
        ))}
      </div>,
    );
  }

  return (
    <div class="grid">
      <div class="grid-toolbar">
        <span class="grid-count" data-testid="row-count">{rowCount.toLocaleString("en-US")} {rowCount === 1 ? "row" : "rows"}{result.done ? "" : " so far…"}</span>
        <span class="grid-note" role="status">{note}</span>
        <button type="button" class="quiet" disabled={!selected} onClick={() => void copyCell()} title="Ctrl+C">Copy cell</button>
        <button type="button" class="quiet" disabled={!selected} onClick={() => void copyRow()} title="Shift+Ctrl+C">Copy row</button>
        <button type="button" class="quiet" disabled={rowCount === 0} onClick={() => { setSelected({ row: rowCount - 1, col: selected?.col ?? 0 }); scrollToRow(rowCount - 1); }}>Last row</button>
      </div>
      <div
        class="grid-scroll"
        ref={scroller}
        tabIndex={0}
        role="grid"
        aria-rowcount={rowCount + 1}
        aria-colcount={result.columns.length}
        onScroll={(e) => setScrollTop((e.currentTarget as HTMLDivElement).scrollTop)}
        onKeyDown={onKeyDown}
      >
        <div style={{ height: px(headerHeightPx + scrollPx), width: px(totalWidth), position: "relative" }}>
          <div class="grid-sticky" style={{ height: px(viewHeight), width: px(totalWidth) }}>
            <div class="grid-header" role="row" style={{ height: px(headerHeightPx) }}>
              <div class="grid-gutter" style={{ width: px(gutterWidthPx) }}>#</div>
              {result.columns.map((col, c) => (
                <div class={"grid-head" + (numeric[c] ? " num" : "")} role="columnheader" style={{ width: px(colWidths[c]) }} title={col.orgTable ? `${col.orgTable}.${col.orgName || col.name}` : col.name}>
                  <span>{col.name}</span>
                  <span class="grid-resize" onMouseDown={(e) => startResize(c, e as unknown as MouseEvent)} aria-hidden="true" />
                </div>
              ))}
            </div>
            <div class="grid-body" style={{ transform: `translateY(${-offset}px)` }}>{rows}</div>
          </div>
        </div>
      </div>
    </div>
  );
}
