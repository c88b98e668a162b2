import { describe, expect, it } from "vitest";
import { createHash, generateKeyPairSync, privateDecrypt, constants } from "node:crypto";
import { sha1, sha256 } from "../../../src/connection/protocol/sha";
import {
  encryptPasswordRsa, rsaOaepEncryptPlain, scrambleCachingSha2, scrambleNativePassword,
} from "../../../src/connection/protocol/auth";
import { encodeUtf8 } from "../../../src/connection/protocol/bytes";

const hex = (b: Uint8Array) => Buffer.from(b).toString("hex");
const h = (alg: string, ...parts: Uint8Array[]) => {
  const x = createHash(alg);
  for (const p of parts) x.update(p);
  return new Uint8Array(x.digest());
};
const xor = (a: Uint8Array, b: Uint8Array) => a.map((v, i) => v ^ b[i]);

describe("hashes", () => {
  const vectors: [string, string, string][] = [
    ["", "da39a3ee5e6b4b0d3255bfef95601890afd80709", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"],
    ["abc", "a9993e364706816aba3e25717850c26c9cd0d89d", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"],
    ["abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1", "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"],
  ];
  for (const [text, s1, s256] of vectors) {
    it(`hashes ${JSON.stringify(text)} to the FIPS 180 digests`, () => {
      expect(hex(sha1(encodeUtf8(text)))).toBe(s1);
      expect(hex(sha256(encodeUtf8(text)))).toBe(s256);
    });
  }
  it("hashes a million bytes like the platform does", () => {
    const big = new Uint8Array(1000003).map((_, i) => i * 7);
    expect(hex(sha1(big))).toBe(hex(h("sha1", big)));
    expect(hex(sha256(big))).toBe(hex(h("sha256", big)));
  });
});

describe("mysql_native_password", () => {
  const nonce = encodeUtf8("01234567890123456789");

  it("stores SHA1(SHA1(password)) as the well-known hash of 'password'", () => {
    expect(hex(sha1(sha1(encodeUtf8("password")))).toUpperCase()).toBe("2470C0C06DEE42FD1618BB99005ADCA2EC9D1E19");
  });

  it("gives a scramble that the server's check accepts", () => {
    for (const password of ["password", "pässwörd ✓", "x".repeat(200)]) {
      const stored = h("sha1", h("sha1", encodeUtf8(password)));
      const scramble = scrambleNativePassword(password, nonce);
      // The server: SHA1(nonce + stored) XOR scramble must hash to the stored value.
      const candidate = xor(scramble, h("sha1", nonce, stored));
      expect(hex(h("sha1", candidate))).toBe(hex(stored));
    }
  });

  it("matches a fixed vector and sends nothing for an empty password", () => {
    expect(hex(scrambleNativePassword("secret", nonce))).toBe("7abe1a8776b59e931059451f81e596a60dbbf7a8");
    expect(scrambleNativePassword("", nonce)).toHaveLength(0);
  });

  it("ignores the NUL that some servers append to the nonce", () => {
    const withNul = new Uint8Array([...nonce, 0]);
    expect(hex(scrambleNativePassword("pw", withNul))).toBe(hex(scrambleNativePassword("pw", nonce)));
  });
});

describe("caching_sha2_password", () => {
  const nonce = encodeUtf8("abcdefghijklmnopqrst");

  it("gives a scramble that the server's fast check accepts", () => {
    for (const password of ["password", "ünïcode", "a"]) {
      const stored = h("sha256", h("sha256", encodeUtf8(password)));
      const scramble = scrambleCachingSha2(password, nonce);
      const candidate = xor(scramble, h("sha256", stored, nonce));
      expect(hex(h("sha256", candidate))).toBe(hex(stored));
    }
  });

  it("matches a fixed vector and sends nothing for an empty password", () => {
    expect(hex(scrambleCachingSha2("secret", nonce))).toBe("c76e2898612a4cf042c77fa8c4702c4c64c0c2c557c53c4d75595aaa6abae809");
    expect(scrambleCachingSha2("", nonce)).toHaveLength(0);
  });
});

describe("RSA password encryption", () => {
  const { publicKey, privateKey } = generateKeyPairSync("rsa", { modulusLength: 2048 });
  const spki = publicKey.export({ type: "spki", format: "pem" }).toString();
  const pkcs1 = publicKey.export({ type: "pkcs1", format: "pem" }).toString();
  const nonce = encodeUtf8("abcdefghijklmnopqrst");
  const expected = (password: string) => xor(new Uint8Array([...encodeUtf8(password), 0]), new Uint8Array([...nonce, ...nonce, ...nonce]));
  const decrypt = (c: Uint8Array) =>
    new Uint8Array(privateDecrypt({ key: privateKey, padding: constants.RSA_PKCS1_OAEP_PADDING, oaepHash: "sha1" }, c));

  it("encrypts password XOR nonce with WebCrypto so the server's private key recovers it", async () => {
    const c = await encryptPasswordRsa("s3cret-password", nonce, spki);
    expect(c).toHaveLength(256);
    expect(hex(decrypt(c))).toBe(hex(expected("s3cret-password")));
  });

  it("encrypts the same way without WebCrypto, from SPKI and PKCS#1 keys", () => {
    for (const pem of [spki, pkcs1]) {
      const msg = expected("another one, longer than the twenty-byte nonce");
      const c = rsaOaepEncryptPlain(pem, msg);
      expect(hex(decrypt(c))).toBe(hex(msg));
    }
  });
});
