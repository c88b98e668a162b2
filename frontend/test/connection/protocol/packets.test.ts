import { describe, expect, it } from "vitest";
import { framePackets, maxPacketPayload, PacketChannel, PacketReader, SequenceError } from "../../../src/connection/protocol/packets";

function frames(payloads: Uint8Array[]): Uint8Array {
  const out: Uint8Array[] = [];
  let seq = 0;
  for (const p of payloads) seq = framePackets(p, seq, out);
  const all = new Uint8Array(out.reduce((n, f) => n + f.length, 0));
  let at = 0;
  for (const f of out) {
    all.set(f, at);
    at += f.length;
  }
  return all;
}

function payload(n: number, seed: number): Uint8Array {
  const p = new Uint8Array(n);
  for (let i = 0; i < n; i++) p[i] = (i * 31 + seed) & 0xff;
  return p;
}

describe("PacketReader", () => {
  const payloads = [payload(0, 1), payload(1, 2), payload(300, 3), payload(100000, 4), payload(5, 5)];
  const stream = frames(payloads);

  for (const chunk of [1, 2, 3, 4, 5, 7, 4096, 32768, stream.length]) {
    it(`reassembles the same packets from chunks of ${chunk} bytes`, () => {
      const got: Uint8Array[] = [];
      const reader = new PacketReader((_seq, p) => got.push(p.slice()));
      for (let i = 0; i < stream.length; i += chunk) reader.push(stream.subarray(i, i + chunk));
      expect(got.map((p) => p.length)).toEqual(payloads.map((p) => p.length));
      got.forEach((p, i) => expect(Buffer.compare(p, payloads[i])).toBe(0));
    });
  }

  it("splits a 100000-byte reply into packets of the announced sizes", () => {
    const out: Uint8Array[] = [];
    const next = framePackets(payload(100000, 9), 7, out);
    expect(out).toHaveLength(1);
    expect(out[0].length).toBe(100004);
    expect(Array.from(out[0].subarray(0, 4))).toEqual([0xa0, 0x86, 0x01, 7]);
    expect(next).toBe(8);
  });
});

describe("PacketChannel", () => {
  it("splits payloads of 16 MiB and more and joins them again", () => {
    for (const size of [maxPacketPayload - 1, maxPacketPayload, maxPacketPayload + 10]) {
      const p = payload(size, size & 0xff);
      const wire: Uint8Array[] = [];
      const sender = new PacketChannel((b) => wire.push(b), () => {});
      sender.send(p);
      expect(wire.length).toBe(size >= maxPacketPayload ? 2 : 1);
      const got: Uint8Array[] = [];
      const receiver = new PacketChannel(() => {}, (q) => got.push(q));
      for (const w of wire) for (let i = 0; i < w.length; i += 1 << 20) receiver.reader.push(w.subarray(i, i + (1 << 20)));
      expect(got).toHaveLength(1);
      expect(got[0].length).toBe(size);
      expect(got[0][size - 1]).toBe(p[size - 1]);
      expect(got[0][maxPacketPayload - 2]).toBe(p[maxPacketPayload - 2]);
    }
  });

  it("refuses a packet whose sequence id is out of order", () => {
    const ch = new PacketChannel(() => {}, () => {});
    const out: Uint8Array[] = [];
    framePackets(new Uint8Array([1, 2]), 3, out);
    expect(() => ch.reader.push(out[0])).toThrow(SequenceError);
  });
});
