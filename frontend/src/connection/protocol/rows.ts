// Result rows kept as their raw text-protocol bytes in large shared chunks, with one chunk index and
// one offset per row; cells are decoded only when shown. The browser cannot slow a WebSocket down,
// so whatever arrives must be stored compactly.
import { ByteReader, nullMarker } from "./bytes";

// Chunks grow with the result, so a one-row result does not reserve megabytes.
const minChunkBytes = 64 * 1024;
const maxChunkBytes = 4 * 1024 * 1024;

export class RowStore {
  private chunks: Uint8Array[] = [];
  private fills: number[] = [];
  private rowChunk = new Uint32Array(1024);
  private rowStart = new Uint32Array(1024);
  count = 0;
  bytes = 0;

  constructor(readonly columnCount: number) {}

  // Copies a row packet's payload into the store.
  add(payload: Uint8Array): void {
    let ci = this.chunks.length - 1;
    if (ci < 0 || this.fills[ci] + payload.length > this.chunks[ci].length) {
      const size = Math.min(maxChunkBytes, Math.max(minChunkBytes, this.bytes));
      this.chunks.push(new Uint8Array(Math.max(size, payload.length)));
      this.fills.push(0);
      ci++;
    }
    if (this.count === this.rowStart.length) {
      const grow = (a: Uint32Array) => {
        const b = new Uint32Array(a.length * 2);
        b.set(a);
        return b;
      };
      this.rowChunk = grow(this.rowChunk);
      this.rowStart = grow(this.rowStart);
    }
    this.rowChunk[this.count] = ci;
    this.rowStart[this.count] = this.fills[ci];
    this.chunks[ci].set(payload, this.fills[ci]);
    this.fills[ci] += payload.length;
    this.bytes += payload.length;
    this.count++;
  }

  // The raw bytes of one row (a view; valid as long as the store).
  raw(i: number): Uint8Array {
    if (i < 0 || i >= this.count) throw new RangeError(`row ${i} out of range`);
    const ci = this.rowChunk[i];
    const start = this.rowStart[i];
    const end = i + 1 < this.count && this.rowChunk[i + 1] === ci ? this.rowStart[i + 1] : this.fills[ci];
    return this.chunks[ci].subarray(start, end);
  }

  // Each cell as bytes, or null for SQL NULL.
  cells(i: number): (Uint8Array | null)[] {
    const raw = this.raw(i);
    const r = new ByteReader(raw);
    const out: (Uint8Array | null)[] = new Array(this.columnCount);
    for (let c = 0; c < this.columnCount; c++) {
      if (raw[r.pos] === nullMarker) {
        r.pos++;
        out[c] = null;
      } else {
        out[c] = r.lenencBytes();
      }
    }
    return out;
  }

  // Memory held, for the page's own accounting.
  get reservedBytes(): number {
    return this.chunks.reduce((n, c) => n + c.length, 0) + this.rowChunk.byteLength + this.rowStart.byteLength;
  }
}
