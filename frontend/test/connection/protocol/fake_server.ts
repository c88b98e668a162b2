// An in-memory database server side for the client's tests: a script of replies keyed to what the
// client sends, over a transport that delivers bytes in chunks of a chosen size.
import { ByteWriter, encodeUtf8 } from "../../../src/connection/protocol/bytes";
import { framePackets, PacketReader } from "../../../src/connection/protocol/packets";
import type { Transport } from "../../../src/connection/protocol/client";

export class FakeServer {
  readonly received: { seq: number; payload: Uint8Array }[] = [];
  private waiters: ((p: Uint8Array) => void)[] = [];
  private reader = new PacketReader((seq, payload) => {
    const copy = payload.slice();
    this.received.push({ seq, payload: copy });
    const w = this.waiters.shift();
    if (w) w(copy);
    else this.unread.push(copy);
  });
  private unread: Uint8Array[] = [];
  closed = false;
  seq = 0;
  readonly transport: Transport;

  // chunkSize: how the server's bytes are cut into transport messages.
  constructor(private chunkSize = 32768) {
    const self = this;
    this.transport = {
      send(bytes) {
        self.reader.push(bytes);
      },
      close() {
        self.closed = true;
      },
      onData: () => {},
      onClose: () => {},
    };
  }

  // The next packet the client sends.
  next(): Promise<Uint8Array> {
    const p = this.unread.shift();
    if (p) return Promise.resolve(p);
    return new Promise((resolve) => this.waiters.push(resolve));
  }

  // Sends payloads as consecutive packets, cut into transport chunks.
  send(...payloads: Uint8Array[]): void {
    const frames: Uint8Array[] = [];
    for (const p of payloads) this.seq = framePackets(p, this.seq, frames);
    const total = frames.reduce((n, f) => n + f.length, 0);
    const all = new Uint8Array(total);
    let at = 0;
    for (const f of frames) {
      all.set(f, at);
      at += f.length;
    }
    for (let i = 0; i < all.length; i += this.chunkSize) this.transport.onData(all.subarray(i, i + this.chunkSize));
  }

  drop(reason = "gone"): void {
    this.transport.onClose(reason);
  }
}

export const nonce = encodeUtf8("0123456789abcdefghij");

export function handshakePacket(plugin: string, capabilities: number, version = "10.11.0-test"): Uint8Array {
  return new ByteWriter()
    .u8(10)
    .nulString(version)
    .u32(42)
    .bytes(nonce.subarray(0, 8))
    .u8(0)
    .u16(capabilities & 0xffff)
    .u8(45)
    .u16(2)
    .u16(capabilities >>> 16)
    .u8(21)
    .zeros(10)
    .bytes(nonce.subarray(8))
    .u8(0)
    .nulString(plugin)
    .finish();
}

export function okPacket(affected = 0, lastId = 0, status = 2, warnings = 0, header = 0x00): Uint8Array {
  return new ByteWriter().u8(header).lenenc(affected).lenenc(lastId).u16(status).u16(warnings).finish();
}

export function eofPacket(status = 2, warnings = 0): Uint8Array {
  return new ByteWriter().u8(0xfe).u16(warnings).u16(status).finish();
}

export function errPacket(code: number, state: string, message: string): Uint8Array {
  return new ByteWriter().u8(0xff).u16(code).u8(0x23).bytes(encodeUtf8(state)).bytes(encodeUtf8(message)).finish();
}

export function columnPacket(name: string, type = 253): Uint8Array {
  const s = (t: string) => encodeUtf8(t);
  return new ByteWriter()
    .lenencBytes(s("def")).lenencBytes(s("db")).lenencBytes(s("t")).lenencBytes(s("t"))
    .lenencBytes(s(name)).lenencBytes(s(name))
    .lenenc(0x0c).u16(45).u32(255).u8(type).u16(0).u8(0).u16(0)
    .finish();
}

export function rowPacket(cells: (string | null)[]): Uint8Array {
  // Short ASCII cells are the common case in bulk tests: written without an encoder.
  if (cells.every((c) => c === null || (c.length < 251 && /^[\x00-\x7f]*$/.test(c)))) {
    const out = new Uint8Array(cells.reduce((n, c) => n + (c === null ? 1 : c.length + 1), 0));
    let at = 0;
    for (const c of cells) {
      if (c === null) {
        out[at++] = 0xfb;
        continue;
      }
      out[at++] = c.length;
      for (let i = 0; i < c.length; i++) out[at++] = c.charCodeAt(i);
    }
    return out;
  }
  const w = new ByteWriter();
  for (const c of cells) {
    if (c === null) w.u8(0xfb);
    else w.lenencBytes(encodeUtf8(c));
  }
  return w.finish();
}
