import { describe, expect, it } from "vitest";
import { ed25519 } from "@noble/curves/ed25519.js";
import { signEd25519Password } from "../../../src/connection/protocol/ed25519";

const fromHex = (h: string) => Uint8Array.from(Buffer.from(h, "hex"));
const hex = (b: Uint8Array) => Buffer.from(b).toString("hex");

describe("client_ed25519", () => {
  it("equals RFC 8032's first test vector when the password is that 32-byte seed", () => {
    const seed = fromHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    expect(hex(signEd25519Password(seed, new Uint8Array(0)))).toBe(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b",
    );
  });

  it("gives a signature that verifies with the key derived from the password", () => {
    const message = fromHex("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
    const seed = new TextEncoder().encode("0123456789abcdef0123456789abcdef");
    expect(hex(signEd25519Password("0123456789abcdef0123456789abcdef", message))).toBe(hex(ed25519.sign(message, seed)));
    expect(ed25519.verify(ed25519.sign(message, seed), message, ed25519.getPublicKey(seed))).toBe(true);
  });
});
