// Authentication plugins' client side: the password scrambles and the RSA encryption of the
// password for caching_sha2_password / sha256_password full authentication over a plain link.
import { encodeUtf8, ProtocolError } from "./bytes";
import { sha1, sha256 } from "./sha";

export const nativePassword = "mysql_native_password";
export const cachingSha2Password = "caching_sha2_password";
export const sha256Password = "sha256_password";
export const clearPassword = "mysql_clear_password";

function concat(...parts: Uint8Array[]): Uint8Array {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

function xor(a: Uint8Array, b: Uint8Array): Uint8Array {
  const out = new Uint8Array(a.length);
  for (let i = 0; i < a.length; i++) out[i] = a[i] ^ b[i % b.length];
  return out;
}

// The server's nonce is 20 bytes; some servers send a trailing NUL with it.
export function nonce20(data: Uint8Array): Uint8Array {
  return data.length > 20 ? data.subarray(0, 20) : data;
}

// SHA1(password) XOR SHA1(nonce + SHA1(SHA1(password))); an empty password sends nothing.
export function scrambleNativePassword(password: string, nonce: Uint8Array): Uint8Array {
  if (password === "") return new Uint8Array(0);
  const stage1 = sha1(encodeUtf8(password));
  const stage2 = sha1(stage1);
  return xor(stage1, sha1(concat(nonce20(nonce), stage2)));
}

// SHA256(password) XOR SHA256(SHA256(SHA256(password)) + nonce).
export function scrambleCachingSha2(password: string, nonce: Uint8Array): Uint8Array {
  if (password === "") return new Uint8Array(0);
  const p1 = sha256(encodeUtf8(password));
  const p2 = sha256(p1);
  return xor(p1, sha256(concat(p2, nonce20(nonce))));
}

export function clearPasswordPayload(password: string): Uint8Array {
  return concat(encodeUtf8(password), new Uint8Array([0]));
}

// --- RSA-OAEP (SHA-1, as the server decrypts with PKCS#1 OAEP padding) ---

function pemToDer(pem: string): { der: Uint8Array; pkcs1: boolean } {
  const m = /-----BEGIN (RSA )?PUBLIC KEY-----([\s\S]*?)-----END (RSA )?PUBLIC KEY-----/.exec(pem);
  if (!m) throw new ProtocolError("the server's public key is not a PEM public key");
  const bin = atob(m[2].replace(/\s+/g, ""));
  const der = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) der[i] = bin.charCodeAt(i);
  return { der, pkcs1: m[1] !== undefined };
}

// Minimal DER walk: enough for SubjectPublicKeyInfo and RSAPublicKey.
function derItem(buf: Uint8Array, pos: number): { tag: number; start: number; end: number } {
  const tag = buf[pos];
  let len = buf[pos + 1];
  let start = pos + 2;
  if (len & 0x80) {
    const n = len & 0x7f;
    len = 0;
    for (let i = 0; i < n; i++) len = len * 256 + buf[start + i];
    start += n;
  }
  if (start + len > buf.length) throw new ProtocolError("the server's public key is malformed");
  return { tag, start, end: start + len };
}

function rsaKeyParts(pem: string): { n: bigint; e: bigint; size: number; spki: Uint8Array | null } {
  const { der, pkcs1 } = pemToDer(pem);
  let seq = derItem(der, 0);
  if (!pkcs1) {
    const algo = derItem(der, seq.start);
    const bits = derItem(der, algo.end);
    if (bits.tag !== 0x03) throw new ProtocolError("the server's public key is malformed");
    seq = derItem(der, bits.start + 1);
  }
  const nItem = derItem(der, seq.start);
  const eItem = derItem(der, nItem.end);
  const toBig = (b: Uint8Array) => b.reduce((acc, v) => (acc << 8n) | BigInt(v), 0n);
  let nBytes = der.subarray(nItem.start, nItem.end);
  while (nBytes.length > 0 && nBytes[0] === 0) nBytes = nBytes.subarray(1);
  return { n: toBig(nBytes), e: toBig(der.subarray(eItem.start, eItem.end)), size: nBytes.length, spki: pkcs1 ? null : der };
}

function mgf1(seed: Uint8Array, len: number): Uint8Array {
  const out = new Uint8Array(len);
  for (let counter = 0, at = 0; at < len; counter++) {
    const c = new Uint8Array([counter >>> 24, counter >>> 16, counter >>> 8, counter]);
    const h = sha1(concat(seed, c));
    out.set(h.subarray(0, Math.min(h.length, len - at)), at);
    at += h.length;
  }
  return out;
}

function modPow(base: bigint, exp: bigint, mod: bigint): bigint {
  let result = 1n;
  base %= mod;
  while (exp > 0n) {
    if (exp & 1n) result = (result * base) % mod;
    base = (base * base) % mod;
    exp >>= 1n;
  }
  return result;
}

// RFC 8017 7.1.1 with SHA-1 and an empty label, for pages without WebCrypto.
export function rsaOaepEncryptPlain(pem: string, message: Uint8Array): Uint8Array {
  const { n, e, size: k } = rsaKeyParts(pem);
  const hLen = 20;
  if (message.length > k - 2 * hLen - 2) throw new ProtocolError("the password is too long for the server's RSA key");
  const db = new Uint8Array(k - hLen - 1);
  db.set(sha1(new Uint8Array(0)));
  db[db.length - message.length - 1] = 1;
  db.set(message, db.length - message.length);
  const seed = crypto.getRandomValues(new Uint8Array(hLen));
  const maskedDb = xor(db, mgf1(seed, db.length));
  const maskedSeed = xor(seed, mgf1(maskedDb, hLen));
  const em = concat(new Uint8Array([0]), maskedSeed, maskedDb);
  let c = modPow(em.reduce((acc, v) => (acc << 8n) | BigInt(v), 0n), e, n);
  const out = new Uint8Array(k);
  for (let i = k - 1; i >= 0; i--) {
    out[i] = Number(c & 0xffn);
    c >>= 8n;
  }
  return out;
}

// The password, NUL-terminated, XOR the nonce, encrypted with the server's public key.
export async function encryptPasswordRsa(password: string, nonce: Uint8Array, pem: string): Promise<Uint8Array> {
  const message = xor(clearPasswordPayload(password), nonce20(nonce));
  const subtle = globalThis.crypto?.subtle;
  const { spki } = rsaKeyParts(pem);
  if (subtle && spki) {
    const key = await subtle.importKey("spki", spki as Uint8Array<ArrayBuffer>, { name: "RSA-OAEP", hash: "SHA-1" }, false, ["encrypt"]);
    return new Uint8Array(await subtle.encrypt({ name: "RSA-OAEP" }, key, message as Uint8Array<ArrayBuffer>));
  }
  return rsaOaepEncryptPlain(pem, message);
}
