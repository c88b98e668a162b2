// The SQL editor: CodeMirror with the MySQL dialect, run keys, and a theme that follows the page.
import { EditorState } from "@codemirror/state";
import { EditorView, keymap, lineNumbers, highlightActiveLine, highlightActiveLineGutter, drawSelection, placeholder } from "@codemirror/view";
import { defaultKeymap, history, historyKeymap, indentWithTab } from "@codemirror/commands";
import { sql, MySQL } from "@codemirror/lang-sql";
import { syntaxHighlighting, defaultHighlightStyle, bracketMatching, HighlightStyle } from "@codemirror/language";
import { autocompletion, closeBrackets, closeBracketsKeymap, completionKeymap } from "@codemirror/autocomplete";
import { searchKeymap, highlightSelectionMatches } from "@codemirror/search";
import { tags } from "@lezer/highlight";
import { statementAt } from "./statements";

export type RunScope = "statement" | "all";

export interface EditorOptions {
  parent: HTMLElement;
  doc: string;
  onRun: (sql: string, scope: RunScope) => void;
  onChange?: (doc: string) => void;
}

// The selection when there is one, else the statement under the cursor.
export function textToRun(view: EditorView, scope: RunScope): string {
  const state = view.state;
  const doc = state.doc.toString();
  if (scope === "all") return doc;
  const sel = state.selection.main;
  if (!sel.empty) return state.sliceDoc(sel.from, sel.to);
  return statementAt(doc, sel.head)?.text ?? "";
}

const darkHighlight = HighlightStyle.define([
  { tag: tags.keyword, color: "#c792ea" },
  { tag: [tags.string, tags.special(tags.string)], color: "#c3e88d" },
  { tag: [tags.number, tags.bool, tags.null], color: "#f78c6c" },
  { tag: tags.comment, color: "#7f8ca3", fontStyle: "italic" },
  { tag: [tags.typeName, tags.standard(tags.name)], color: "#82aaff" },
  { tag: tags.operator, color: "#89ddff" },
]);

const theme = EditorView.theme({
  "&": { height: "100%", fontSize: "13px", backgroundColor: "var(--surface)", color: "var(--text)" },
  ".cm-scroller": { fontFamily: "var(--mono)", lineHeight: "1.5" },
  ".cm-gutters": { backgroundColor: "var(--surface)", color: "var(--muted)", border: "none" },
  ".cm-activeLine": { backgroundColor: "var(--active-line)" },
  ".cm-activeLineGutter": { backgroundColor: "var(--active-line)" },
  "&.cm-focused": { outline: "none" },
  ".cm-cursor": { borderLeftColor: "var(--text)" },
  ".cm-selectionBackground, &.cm-focused .cm-selectionBackground": { backgroundColor: "var(--selection) !important" },
});

export function createEditor(opts: EditorOptions): EditorView {
  const run = (scope: RunScope) => (view: EditorView) => {
    opts.onRun(textToRun(view, scope), scope);
    return true;
  };
  const dark = window.matchMedia?.("(prefers-color-scheme: dark)").matches ?? false;
  return new EditorView({
    parent: opts.parent,
    state: EditorState.create({
      doc: opts.doc,
      extensions: [
        keymap.of([
          { key: "Mod-Enter", run: run("statement") },
          { key: "Shift-Mod-Enter", run: run("all") },
        ]),
        lineNumbers(),
        highlightActiveLine(),
        highlightActiveLineGutter(),
        drawSelection(),
        history(),
        bracketMatching(),
        closeBrackets(),
        autocompletion(),
        highlightSelectionMatches(),
        sql({ dialect: MySQL, upperCaseKeywords: true }),
        syntaxHighlighting(dark ? darkHighlight : defaultHighlightStyle, { fallback: true }),
        placeholder("Write SQL here. Ctrl+Enter runs the statement under the cursor, Shift+Ctrl+Enter runs everything."),
        keymap.of([...closeBracketsKeymap, ...defaultKeymap, ...searchKeymap, ...historyKeymap, ...completionKeymap, indentWithTab]),
        theme,
        EditorView.updateListener.of((u) => {
          if (u.docChanged) opts.onChange?.(u.state.doc.toString());
        }),
        EditorView.contentAttributes.of({ "aria-label": "SQL editor" }),
      ],
    }),
  });
}
