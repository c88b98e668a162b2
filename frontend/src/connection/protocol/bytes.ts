// Reading and writing the protocol's basic types: little-endian integers, length-encoded integers
// and strings, NUL-terminated strings.
export class ProtocolError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "ProtocolError";
  }
}

const utf8Decoder = new TextDecoder("utf-8", { fatal: false });
const utf8Encoder = new TextEncoder();

export function utf8(bytes: Uint8Array): string {
  return utf8Decoder.decode(bytes);
}

export function encodeUtf8(text: string): Uint8Array {
  return utf8Encoder.encode(text);
}

// The first byte of a length-encoded value that stands for SQL NULL in a text row.
export const nullMarker = 0xfb;

export class ByteReader {
  pos: number;
  constructor(readonly buf: Uint8Array, start = 0, readonly end = buf.length) {
    this.pos = start;
  }

  get remaining(): number {
    return this.end - this.pos;
  }

  private need(n: number): void {
    if (this.pos + n > this.end) throw new ProtocolError(`packet too short: wanted ${n} more bytes at offset ${this.pos}`);
  }

  u8(): number {
    this.need(1);
    return this.buf[this.pos++];
  }

  u16(): number {
    this.need(2);
    const b = this.buf, p = this.pos;
    this.pos += 2;
    return b[p] | (b[p + 1] << 8);
  }

  u24(): number {
    this.need(3);
    const b = this.buf, p = this.pos;
    this.pos += 3;
    return b[p] | (b[p + 1] << 8) | (b[p + 2] << 16);
  }

  u32(): number {
    this.need(4);
    const b = this.buf, p = this.pos;
    this.pos += 4;
    return (b[p] | (b[p + 1] << 8) | (b[p + 2] << 16)) + b[p + 3] * 0x1000000;
  }

  // Values above 2^53 lose precision; counts and ids that large do not occur in practice.
  u64(): number {
    const lo = this.u32();
    const hi = this.u32();
    return hi * 0x100000000 + lo;
  }

  // Length-encoded integer; null for the NULL marker 0xFB.
  lenenc(): number | null {
    const first = this.u8();
    if (first < 0xfb) return first;
    switch (first) {
      case 0xfb: return null;
      case 0xfc: return this.u16();
      case 0xfd: return this.u24();
      case 0xfe: return this.u64();
      default: throw new ProtocolError(`invalid length-encoded integer prefix 0x${first.toString(16)}`);
    }
  }

  lenencInt(): number {
    const n = this.lenenc();
    if (n === null) throw new ProtocolError("unexpected NULL where a number was expected");
    return n;
  }

  bytes(n: number): Uint8Array {
    this.need(n);
    const out = this.buf.subarray(this.pos, this.pos + n);
    this.pos += n;
    return out;
  }

  rest(): Uint8Array {
    return this.bytes(this.remaining);
  }

  lenencBytes(): Uint8Array {
    return this.bytes(this.lenencInt());
  }

  lenencString(): string {
    return utf8(this.lenencBytes());
  }

  nulBytes(): Uint8Array {
    let i = this.pos;
    while (i < this.end && this.buf[i] !== 0) i++;
    if (i === this.end) throw new ProtocolError("unterminated string");
    const out = this.buf.subarray(this.pos, i);
    this.pos = i + 1;
    return out;
  }

  nulString(): string {
    return utf8(this.nulBytes());
  }

  // A NUL-terminated string that may also end at the end of the packet.
  nulOrEndString(): string {
    let i = this.pos;
    while (i < this.end && this.buf[i] !== 0) i++;
    const out = utf8(this.buf.subarray(this.pos, i));
    this.pos = i < this.end ? i + 1 : i;
    return out;
  }

  skip(n: number): void {
    this.need(n);
    this.pos += n;
  }
}

export class ByteWriter {
  private buf = new Uint8Array(256);
  length = 0;

  private room(n: number): void {
    if (this.length + n <= this.buf.length) return;
    let size = this.buf.length * 2;
    while (size < this.length + n) size *= 2;
    const next = new Uint8Array(size);
    next.set(this.buf.subarray(0, this.length));
    this.buf = next;
  }

  u8(v: number): this {
    this.room(1);
    this.buf[this.length++] = v & 0xff;
    return this;
  }

  u16(v: number): this {
    return this.u8(v).u8(v >>> 8);
  }

  u24(v: number): this {
    return this.u8(v).u8(v >>> 8).u8(v >>> 16);
  }

  u32(v: number): this {
    return this.u8(v).u8(v >>> 8).u8(v >>> 16).u8(v >>> 24);
  }

  lenenc(v: number): this {
    if (v < 0xfb) return this.u8(v);
    if (v < 0x10000) return this.u8(0xfc).u16(v);
    if (v < 0x1000000) return this.u8(0xfd).u24(v);
    return this.u8(0xfe).u32(v % 0x100000000).u32(Math.floor(v / 0x100000000));
  }

  bytes(b: Uint8Array): this {
    this.room(b.length);
    this.buf.set(b, this.length);
    this.length += b.length;
    return this;
  }

  lenencBytes(b: Uint8Array): this {
    return this.lenenc(b.length).bytes(b);
  }

  nulString(s: string): this {
    return this.bytes(encodeUtf8(s)).u8(0);
  }

  zeros(n: number): this {
    this.room(n);
    this.buf.fill(0, this.length, this.length + n);
    this.length += n;
    return this;
  }

  finish(): Uint8Array {
    return this.buf.slice(0, this.length);
  }
}
