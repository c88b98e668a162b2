// Turning a row's raw cells into display text, lazily: only rows on screen are decoded.
import { binaryCharset } from "../../connection/protocol/constants";
import type { ColumnDef } from "../../connection/protocol/client";

const strict = new TextDecoder("utf-8", { fatal: true });
const displayMaxChars = 300;

export function cellText(bytes: Uint8Array | null, column: ColumnDef): string | null {
  if (bytes === null) return null;
  if (column.charset === binaryCharset) {
    try {
      return strict.decode(bytes);
    } catch {
      let hex = "0x";
      for (let i = 0; i < bytes.length; i++) hex += bytes[i].toString(16).padStart(2, "0");
      return hex;
    }
  }
  return new TextDecoder().decode(bytes);
}

// Long values are cut for the screen; copying takes the whole value.
export function shortText(text: string): string {
  const oneLine = text.length > displayMaxChars ? text.slice(0, displayMaxChars) + "…" : text;
  return oneLine.replace(/[\r\n\t]/g, " ");
}

// Tab-separated values, NULL written as \N as the server's own exports do.
export function rowAsText(cells: (string | null)[]): string {
  return cells.map((c) => (c === null ? "\\N" : c)).join("\t");
}
