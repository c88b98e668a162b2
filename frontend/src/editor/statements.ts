// Finds statement boundaries in SQL text: semicolons outside quotes and comments.
export interface Statement {
  from: number;
  to: number;
  text: string;
}

export function splitStatements(sql: string): Statement[] {
  const out: Statement[] = [];
  let start = 0;
  let i = 0;
  const n = sql.length;
  // Positions are those of the trimmed text, so blank lines belong to no statement.
  const push = (end: number) => {
    const raw = sql.slice(start, end);
    const text = raw.trim();
    if (text === "") return;
    const from = start + (raw.length - raw.trimStart().length);
    out.push({ from, to: from + text.length, text });
  };
  while (i < n) {
    const c = sql[i];
    if (c === "'" || c === '"' || c === "`") {
      i++;
      while (i < n && sql[i] !== c) i += sql[i] === "\\" && c !== "`" ? 2 : 1;
      i++;
    } else if (c === "-" && sql[i + 1] === "-" && (i + 2 >= n || /\s/.test(sql[i + 2])) || c === "#") {
      while (i < n && sql[i] !== "\n") i++;
    } else if (c === "/" && sql[i + 1] === "*") {
      const end = sql.indexOf("*/", i + 2);
      i = end < 0 ? n : end + 2;
    } else if (c === ";") {
      push(i);
      start = i + 1;
      i++;
    } else {
      i++;
    }
  }
  push(n);
  return out;
}

// The statement under the cursor: the one containing it, else the nearest one before it.
export function statementAt(sql: string, pos: number): Statement | null {
  const all = splitStatements(sql);
  let best: Statement | null = null;
  for (const s of all) {
    if (s.from <= pos && pos <= s.to + 1) return s;
    if (s.to < pos) best = s;
  }
  return best ?? all[0] ?? null;
}
