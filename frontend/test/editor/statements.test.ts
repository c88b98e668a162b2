import { describe, expect, it } from "vitest";
import { splitStatements, statementAt } from "../../src/editor/statements";

describe("splitStatements", () => {
  const cases: [string, string[]][] = [
    ["select 1; select 2", ["select 1", "select 2"]],
    ["select ';' as a; select 2;", ["select ';' as a", "select 2"]],
    ['select "a;b", `c;d` from t', ['select "a;b", `c;d` from t']],
    ["select 'it\\'s;'; x", ["select 'it\\'s;'", "x"]],
    ["select 1 -- a; comment\n; select 2 # b;c\n", ["select 1 -- a; comment", "select 2 # b;c"]],
    ["select /* ; */ 1;;  ;", ["select /* ; */ 1"]],
    ["select 5-- 1;", ["select 5-- 1;"]],
    ["select 5--1; x", ["select 5--1", "x"]],
  ];
  for (const [sql, want] of cases) {
    it(`splits ${JSON.stringify(sql)}`, () => {
      expect(splitStatements(sql).map((s) => s.text)).toEqual(want);
    });
  }
});

describe("statementAt", () => {
  const sql = "select 1;\nselect 2;\n\nselect 3";
  const cases: [number, string][] = [[0, "select 1"], [9, "select 1"], [12, "select 2"], [20, "select 2"], [sql.length, "select 3"]];
  for (const [pos, want] of cases) {
    it(`finds ${JSON.stringify(want)} under the cursor at ${pos}`, () => {
      expect(statementAt(sql, pos)?.text).toBe(want);
    });
  }
});
