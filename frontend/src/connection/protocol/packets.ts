// Packet framing over a byte stream: 3-byte length, 1-byte sequence id, payload. Message
// boundaries of the transport mean nothing, so packets are reassembled from whatever arrives.
import { ProtocolError } from "./bytes";

export const maxPacketPayload = 0xffffff;

export interface PacketSink {
  (seq: number, payload: Uint8Array): void;
}

export class PacketReader {
  private header = new Uint8Array(4);
  private headerFill = 0;
  private body: Uint8Array | null = null;
  private bodyFill = 0;

  constructor(private readonly sink: PacketSink) {}

  // Payloads handed to the sink may be views into `chunk`; a sink that keeps one must copy it.
  push(chunk: Uint8Array): void {
    let pos = 0;
    const end = chunk.length;
    while (pos < end) {
      if (this.body === null && this.headerFill === 0 && end - pos >= 4) {
        const len = chunk[pos] | (chunk[pos + 1] << 8) | (chunk[pos + 2] << 16);
        if (end - pos - 4 >= len) {
          // Fast path: the whole packet is in this chunk.
          this.packet(chunk[pos + 3], chunk.subarray(pos + 4, pos + 4 + len), len);
          pos += 4 + len;
          continue;
        }
      }
      if (this.body === null) {
        while (this.headerFill < 4 && pos < end) this.header[this.headerFill++] = chunk[pos++];
        if (this.headerFill < 4) return;
        const len = this.header[0] | (this.header[1] << 8) | (this.header[2] << 16);
        this.body = new Uint8Array(len);
        this.bodyFill = 0;
      }
      const take = Math.min(this.body.length - this.bodyFill, end - pos);
      this.body.set(chunk.subarray(pos, pos + take), this.bodyFill);
      this.bodyFill += take;
      pos += take;
      if (this.bodyFill === this.body.length) {
        const body = this.body;
        this.body = null;
        this.headerFill = 0;
        this.packet(this.header[3], body, body.length);
      }
    }
  }

  private packet(seq: number, payload: Uint8Array, _len: number): void {
    this.sink(seq, payload);
  }
}

// Checks sequence ids and joins payloads of 16 MiB or more, which travel as several packets
// (the last one shorter than 0xFFFFFF, possibly empty). Sequence ids restart at every command.
export class PacketChannel {
  private seq = 0;
  private parts: Uint8Array[] = [];
  readonly reader: PacketReader;

  constructor(
    private readonly write: (bytes: Uint8Array) => void,
    private readonly onPayload: (payload: Uint8Array) => void,
  ) {
    this.reader = new PacketReader((seq, payload) => this.physical(seq, payload));
  }

  resetSequence(): void {
    this.seq = 0;
  }

  send(payload: Uint8Array): void {
    const out: Uint8Array[] = [];
    this.seq = framePackets(payload, this.seq, out);
    if (out.length === 1) {
      this.write(out[0]);
      return;
    }
    for (const p of out) this.write(p);
  }

  private physical(seq: number, payload: Uint8Array): void {
    if (seq !== this.seq) throw new SequenceError(`packets out of order: got sequence id ${seq}, expected ${this.seq}`);
    this.seq = (this.seq + 1) & 0xff;
    if (payload.length === maxPacketPayload) {
      this.parts.push(payload.slice());
      return;
    }
    if (this.parts.length === 0) {
      this.onPayload(payload);
      return;
    }
    this.parts.push(payload);
    let total = 0;
    for (const p of this.parts) total += p.length;
    const joined = new Uint8Array(total);
    let at = 0;
    for (const p of this.parts) {
      joined.set(p, at);
      at += p.length;
    }
    this.parts = [];
    this.onPayload(joined);
  }
}

export class SequenceError extends ProtocolError {}

// Splits one payload into packets, numbering them from `seq`; gives the next sequence id.
export function framePackets(payload: Uint8Array, seq: number, out: Uint8Array[]): number {
  let pos = 0;
  for (;;) {
    const len = Math.min(maxPacketPayload, payload.length - pos);
    const packet = new Uint8Array(4 + len);
    packet[0] = len & 0xff;
    packet[1] = (len >>> 8) & 0xff;
    packet[2] = (len >>> 16) & 0xff;
    packet[3] = seq & 0xff;
    packet.set(payload.subarray(pos, pos + len), 4);
    out.push(packet);
    seq = (seq + 1) & 0xff;
    pos += len;
    // A payload that fills its last packet exactly is followed by an empty one.
    if (len < maxPacketPayload) return seq;
  }
}
