// MariaDB's client_ed25519: an Ed25519 signature of the server's nonce whose secret is derived from
// the password of any length the way RFC 8032 derives it from a 32-byte seed (SHA-512, clamp).
import { ed25519 } from "@noble/curves/ed25519.js";
import { sha512 } from "@noble/hashes/sha2.js";
import { encodeUtf8 } from "./bytes";

export const clientEd25519 = "client_ed25519";

const order = ed25519.Point.Fn.ORDER;

function leToBigInt(b: Uint8Array): bigint {
  let n = 0n;
  for (let i = b.length - 1; i >= 0; i--) n = (n << 8n) | BigInt(b[i]);
  return n;
}

function bigIntToLe32(n: bigint): Uint8Array {
  const out = new Uint8Array(32);
  for (let i = 0; i < 32; i++) {
    out[i] = Number(n & 0xffn);
    n >>= 8n;
  }
  return out;
}

const mod = (n: bigint) => ((n % order) + order) % order;

function concat(...parts: Uint8Array[]): Uint8Array {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

export function signEd25519Password(password: string | Uint8Array, message: Uint8Array): Uint8Array {
  const az = sha512(typeof password === "string" ? encodeUtf8(password) : password);
  const a = az.slice(0, 32);
  a[0] &= 248;
  a[31] &= 63;
  a[31] |= 64;
  const scalar = mod(leToBigInt(a));
  const publicKey = ed25519.Point.BASE.multiply(scalar).toBytes();
  const r = mod(leToBigInt(sha512(concat(az.subarray(32, 64), message))));
  const R = ed25519.Point.BASE.multiply(r === 0n ? order : r).toBytes();
  const k = mod(leToBigInt(sha512(concat(R, publicKey, message))));
  const S = mod(r + k * scalar);
  return concat(R, bigIntToLe32(S));
}
