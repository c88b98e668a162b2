import { describe, expect, it } from "vitest";
import { createHash, generateKeyPairSync, privateDecrypt, constants } from "node:crypto";
import {
  AuthError, Connection, ConnectionClosedError, ResultSet, ServerError, type StatementResult,
} from "../../../src/connection/protocol/client";
import { ByteReader, ByteWriter, encodeUtf8, ProtocolError, utf8 } from "../../../src/connection/protocol/bytes";
import { Capability } from "../../../src/connection/protocol/constants";
import { ed25519 } from "@noble/curves/ed25519.js";
import {
  columnPacket, eofPacket, errPacket, FakeServer, handshakePacket, nonce, okPacket, rowPacket,
} from "./fake_server";

const modern =
  Capability.LongPassword | Capability.LongFlag | Capability.ConnectWithDB | Capability.Protocol41 |
  Capability.Transactions | Capability.SecureConnection | Capability.MultiStatements | Capability.MultiResults |
  Capability.PSMultiResults | Capability.PluginAuth | Capability.PluginAuthLenencData | Capability.DeprecateEOF;
const legacy = modern & ~Capability.DeprecateEOF;

const h = (alg: string, ...parts: Uint8Array[]) => {
  const x = createHash(alg);
  for (const p of parts) x.update(p);
  return new Uint8Array(x.digest());
};

interface HandshakeResponse {
  capabilities: number;
  user: string;
  auth: Uint8Array;
  database: string;
  plugin: string;
}

function parseResponse(p: Uint8Array): HandshakeResponse {
  const r = new ByteReader(p);
  const capabilities = r.u32();
  r.skip(4 + 1 + 23);
  const user = r.nulString();
  const auth = capabilities & Capability.PluginAuthLenencData ? r.lenencBytes() : r.bytes(r.u8());
  const database = capabilities & Capability.ConnectWithDB ? r.nulString() : "";
  const plugin = capabilities & Capability.PluginAuth ? r.nulString() : "";
  return { capabilities, user, auth, database, plugin };
}

function nativeCheck(password: string, scramble: Uint8Array): boolean {
  const stored = h("sha1", h("sha1", encodeUtf8(password)));
  const mask = h("sha1", nonce, stored);
  const candidate = scramble.map((v, i) => v ^ mask[i]);
  return Buffer.compare(h("sha1", candidate), stored) === 0;
}

// Connects through the fake server with native password authentication.
async function connected(caps = modern, chunk = 32768): Promise<{ server: FakeServer; conn: Connection }> {
  const server = new FakeServer(chunk);
  const opening = Connection.open(server.transport, { user: "app", password: "pw", database: "shop" });
  server.send(handshakePacket("mysql_native_password", caps));
  const resp = parseResponse(await server.next());
  expect(nativeCheck("pw", resp.auth)).toBe(true);
  server.seq = 2;
  server.send(okPacket());
  return { server, conn: await opening };
}

function cellsOf(rs: ResultSet): (string | null)[][] {
  const out: (string | null)[][] = [];
  for (let i = 0; i < rs.rows.count; i++) out.push(rs.rows.cells(i).map((c) => (c === null ? null : utf8(c))));
  return out;
}

function describeResults(results: StatementResult[]): string[] {
  return results.map((r) =>
    r.kind === "ok" ? `ok affected=${r.affectedRows} id=${r.lastInsertId} warnings=${r.warnings}`
    : r.kind === "error" ? r.error.toString()
    : `rows ${r.columns.map((c) => c.name).join(",")} ${JSON.stringify(cellsOf(r))} warnings=${r.warnings}`);
}

describe("connecting", () => {
  it("negotiates protocol 4.1 capabilities and authenticates with mysql_native_password", async () => {
    const server = new FakeServer();
    const opening = Connection.open(server.transport, { user: "app", password: "pw", database: "shop" });
    server.send(handshakePacket("mysql_native_password", modern));
    const resp = parseResponse(await server.next());
    expect(resp.user).toBe("app");
    expect(resp.database).toBe("shop");
    expect(resp.plugin).toBe("mysql_native_password");
    for (const cap of [Capability.Protocol41, Capability.SecureConnection, Capability.PluginAuth, Capability.MultiStatements, Capability.MultiResults, Capability.DeprecateEOF]) {
      expect(resp.capabilities & cap).toBe(cap);
    }
    expect(nativeCheck("pw", resp.auth)).toBe(true);
    server.seq = 2;
    server.send(okPacket());
    const conn = await opening;
    expect(conn.serverVersion).toBe("10.11.0-test");
  });

  it("does not ask for end-of-rows OK packets when the server does not offer them", async () => {
    const server = new FakeServer();
    const opening = Connection.open(server.transport, { user: "u", password: "" });
    server.send(handshakePacket("mysql_native_password", legacy));
    const resp = parseResponse(await server.next());
    expect(resp.capabilities & Capability.DeprecateEOF).toBe(0);
    expect(resp.capabilities & Capability.ConnectWithDB).toBe(0);
    expect(resp.auth).toHaveLength(0);
    server.seq = 2;
    server.send(okPacket());
    await opening;
  });

  it("follows an auth switch to caching_sha2_password and its fast path", async () => {
    const server = new FakeServer();
    const opening = Connection.open(server.transport, { user: "u", password: "pw" });
    server.send(handshakePacket("mysql_native_password", modern));
    await server.next();
    server.seq = 2;
    server.send(new ByteWriter().u8(0xfe).nulString("caching_sha2_password").bytes(nonce).u8(0).finish());
    const scramble = await server.next();
    const stored = h("sha256", h("sha256", encodeUtf8("pw")));
    const mask = h("sha256", stored, nonce);
    expect(Buffer.compare(h("sha256", scramble.map((v, i) => v ^ mask[i])), stored)).toBe(0);
    server.seq = 4;
    server.send(new Uint8Array([1, 3]), okPacket());
    await opening;
  });

  it("does caching_sha2_password full authentication with the server's RSA key", async () => {
    const { publicKey, privateKey } = generateKeyPairSync("rsa", { modulusLength: 2048 });
    const pem = publicKey.export({ type: "spki", format: "pem" }).toString();
    const server = new FakeServer(7);
    const opening = Connection.open(server.transport, { user: "u", password: "long password" });
    server.send(handshakePacket("caching_sha2_password", modern));
    const resp = parseResponse(await server.next());
    expect(resp.plugin).toBe("caching_sha2_password");
    server.seq = 2;
    server.send(new Uint8Array([1, 4]));
    expect(Array.from(await server.next())).toEqual([2]);
    server.seq = 4;
    server.send(new Uint8Array([1, ...encodeUtf8(pem)]));
    const encrypted = await server.next();
    const plain = privateDecrypt({ key: privateKey, padding: constants.RSA_PKCS1_OAEP_PADDING, oaepHash: "sha1" }, encrypted);
    const password = plain.map((v, i) => v ^ nonce[i % 20]);
    expect(Buffer.from(password).toString()).toBe("long password\0");
    server.seq = 6;
    server.send(okPacket());
    await opening;
  });

  it("signs the nonce for client_ed25519 after an auth switch", async () => {
    const password = "0123456789abcdef0123456789abcdef"; // 32 bytes: a plain RFC 8032 seed
    const server = new FakeServer();
    const opening = Connection.open(server.transport, { user: "u", password });
    server.send(handshakePacket("mysql_native_password", modern));
    await server.next();
    server.seq = 2;
    const edNonce = new Uint8Array(32).map((_, i) => (i * 37) & 0xff); // ends in a non-NUL, starts with 0
    server.send(new ByteWriter().u8(0xfe).nulString("client_ed25519").bytes(edNonce).finish());
    const sig = await server.next();
    expect(ed25519.verify(sig, edNonce, ed25519.getPublicKey(encodeUtf8(password)))).toBe(true);
    server.seq = 4;
    server.send(okPacket());
    await opening;
  });

  it("refuses mysql_clear_password unless the user allowed it", async () => {
    for (const allow of [false, true]) {
      const server = new FakeServer();
      const opening = Connection.open(server.transport, { user: "u", password: "pw", allowClearPassword: allow });
      server.send(handshakePacket("mysql_native_password", modern));
      await server.next();
      server.seq = 2;
      server.send(new ByteWriter().u8(0xfe).nulString("mysql_clear_password").finish());
      if (!allow) {
        await expect(opening).rejects.toThrow(AuthError);
        expect(server.closed).toBe(true);
        continue;
      }
      expect(utf8(await server.next())).toBe("pw\0");
      server.seq = 4;
      server.send(okPacket());
      await opening;
    }
  });

  it("reports the server's refusal with its code and SQL state", async () => {
    const server = new FakeServer();
    const opening = Connection.open(server.transport, { user: "u", password: "bad" });
    server.send(handshakePacket("mysql_native_password", modern));
    await server.next();
    server.seq = 2;
    server.send(errPacket(1045, "28000", "Access denied for user 'u'@'localhost' (using password: YES)"));
    const err = await opening.catch((e) => e);
    expect(err).toBeInstanceOf(ServerError);
    expect(String(err)).toBe("ERROR 1045 (28000): Access denied for user 'u'@'localhost' (using password: YES)");
  });

  it("fails clearly when the connection drops during the handshake or the server says nothing", async () => {
    const server = new FakeServer();
    const opening = Connection.open(server.transport, { user: "u", password: "pw" });
    server.drop("the connection to the database was lost (code 1006)");
    await expect(opening).rejects.toThrow(/lost/);

    const silent = new FakeServer();
    await expect(Connection.open(silent.transport, { user: "u", password: "pw", timeoutMs: 20 })).rejects.toThrow(ConnectionClosedError);
    expect(silent.closed).toBe(true);
  });
});

describe("queries", () => {
  for (const [label, caps, chunk] of [["with OK end markers", modern, 32768], ["with EOF end markers", legacy, 32768], ["from 3-byte transport messages", modern, 3]] as const) {
    it(`reads text result sets, OK packets and errors of a multi-statement call ${label}`, async () => {
      const { server, conn } = await connected(caps, chunk);
      const seen: string[] = [];
      const running = conn.query("select ...; insert ...; select ...; bad", { onResult: (r) => seen.push(r.kind) });
      const sent = await server.next();
      expect(sent[0]).toBe(0x03);
      expect(utf8(sent.subarray(1))).toBe("select ...; insert ...; select ...; bad");
      server.seq = 1;
      const end = (status: number, warnings: number) => (caps & Capability.DeprecateEOF ? okPacket(0, 0, status, warnings, 0xfe) : eofPacket(status, warnings));
      const header = (caps & Capability.DeprecateEOF) ? [] : [eofPacket()];
      server.send(
        new Uint8Array([2]), columnPacket("id", 3), columnPacket("name"), ...header,
        rowPacket(["1", "alice"]), rowPacket(["2", ""]), rowPacket(["3", null]),
        end(0x0a, 1),
        okPacket(3, 7, 0x0a, 0),
        new Uint8Array([1]), columnPacket("n"), ...header, end(0x0a, 0),
        errPacket(1064, "42000", "You have an error in your SQL syntax"),
      );
      const results = await running;
      expect(seen).toEqual(["rows", "ok", "rows", "error"]);
      expect(describeResults(results)).toEqual([
        'rows id,name [["1","alice"],["2",""],["3",null]] warnings=1',
        "ok affected=3 id=7 warnings=0",
        "rows n [] warnings=0",
        "ERROR 1064 (42000): You have an error in your SQL syntax",
      ]);
      expect((results[0] as ResultSet).done).toBe(true);
      // The connection stays usable after a statement's error.
      const ping = conn.ping();
      expect((await server.next())[0]).toBe(0x0e);
      server.seq = 1;
      server.send(okPacket());
      await ping;
    });
  }

  it("joins a row of more than 16 MiB that arrives as several packets", async () => {
    const { server, conn } = await connected();
    const running = conn.query("select big");
    await server.next();
    server.seq = 1;
    const big = "x".repeat(17 * 1024 * 1024);
    server.send(new Uint8Array([1]), columnPacket("b", 251), rowPacket([big]), rowPacket(["small"]), okPacket(0, 0, 2, 0, 0xfe));
    const [rs] = (await running) as ResultSet[];
    expect(rs.rows.count).toBe(2);
    expect(rs.rows.cells(0)[0]!.length).toBe(big.length);
    expect(utf8(rs.rows.cells(1)[0]!)).toBe("small");
  });

  it("sends a statement of more than 16 MiB as several packets", async () => {
    const { server, conn } = await connected();
    const sql = "select '" + "y".repeat(16 * 1024 * 1024) + "'";
    const running = conn.query(sql);
    const sent = await server.next();
    expect(sent.length).toBe(0xffffff);
    // The fake server's reader gives physical packets: the first is full, the second the rest.
    expect(server.received.slice(-2).map((p) => [p.seq, p.payload.length])).toEqual([[0, 0xffffff], [1, sql.length + 1 - 0xffffff]]);
    server.seq = 2;
    server.send(okPacket());
    await running;
  });

  it("refuses a LOAD DATA LOCAL request with an empty packet", async () => {
    const { server, conn } = await connected();
    const running = conn.query("load data local infile '/etc/passwd' into table t");
    await server.next();
    server.seq = 1;
    server.send(new Uint8Array([0xfb, ...encodeUtf8("/etc/passwd")]));
    const reply = await server.next();
    expect(reply).toHaveLength(0);
    expect(server.received.at(-1)!.seq).toBe(2);
    server.seq = 3;
    server.send(errPacket(2027, "HY000", "Malformed packet"));
    expect(describeResults(await running)).toEqual(["ERROR 2027 (HY000): Malformed packet"]);
  });

  it("rejects a running query when the connection drops, and every later command", async () => {
    const { server, conn } = await connected();
    const running = conn.query("select 1");
    await server.next();
    server.seq = 1;
    server.send(new Uint8Array([1]), columnPacket("x"), rowPacket(["1"]));
    server.drop("the connection to the database was lost (code 1006)");
    await expect(running).rejects.toThrow(ConnectionClosedError);
    await expect(conn.ping()).rejects.toThrow(ConnectionClosedError);
    expect(conn.closed).toBe(true);
  });

  it("treats a packet out of sequence as a protocol fault and closes", async () => {
    const { server, conn } = await connected();
    const running = conn.query("select 1");
    await server.next();
    server.seq = 5;
    server.send(okPacket());
    await expect(running).rejects.toThrow(ProtocolError);
    expect(server.closed).toBe(true);
  });

  it("changes the database, pings and says goodbye", async () => {
    const { server, conn } = await connected();
    const use = conn.useDatabase("other");
    const sent = await server.next();
    expect(sent[0]).toBe(0x02);
    expect(utf8(sent.subarray(1))).toBe("other");
    server.seq = 1;
    server.send(errPacket(1049, "42000", "Unknown database 'other'"));
    await expect(use).rejects.toThrow("Unknown database 'other'");
    conn.close();
    expect(Array.from((await server.next()))).toEqual([0x01]);
    expect(server.closed).toBe(true);
  });

  it("stores many rows compactly and decodes any of them", async () => {
    const { server, conn } = await connected();
    const running = conn.query("select a million");
    await server.next();
    server.seq = 1;
    server.send(new Uint8Array([2]), columnPacket("id", 3), columnPacket("v"));
    const rows: Uint8Array[] = [];
    for (let i = 0; i < 200_000; i++) {
      rows.push(rowPacket([String(i), i % 10 === 0 ? null : "value-" + i]));
      if (rows.length === 5000) server.send(...rows.splice(0));
    }
    server.send(...rows, okPacket(0, 0, 2, 0, 0xfe));
    const [rs] = (await running) as ResultSet[];
    expect(rs.rows.count).toBe(200_000);
    expect(rs.rows.reservedBytes).toBeLessThan(2 * rs.rows.bytes + 16 * 200_000);
    expect(rs.rows.cells(199_999).map((c) => (c ? utf8(c) : null))).toEqual(["199999", "value-199999"]);
    expect(rs.rows.cells(199_990)[1]).toBeNull();
  });
});
