// The SQL client: handshake and authentication, then one command at a time over a byte transport
// (the proxy's WebSocket in the page, an in-memory pipe in tests).
import { ByteReader, ByteWriter, encodeUtf8, ProtocolError, utf8 } from "./bytes";
import { PacketChannel, maxPacketPayload } from "./packets";
import { RowStore } from "./rows";
import { Capability, Command, ServerStatus, maxAllowedPacket, utf8mb4GeneralCI } from "./constants";
import {
  cachingSha2Password, clearPassword, clearPasswordPayload, encryptPasswordRsa, nativePassword,
  scrambleCachingSha2, scrambleNativePassword, sha256Password,
} from "./auth";
import { clientEd25519, signEd25519Password } from "./ed25519";

export interface Transport {
  send(bytes: Uint8Array): void;
  close(): void;
  // Set by the client before the first byte can arrive.
  onData: (bytes: Uint8Array) => void;
  onClose: (reason: string) => void;
}

export interface ConnectOptions {
  user: string;
  password: string;
  database?: string;
  // mysql_clear_password sends the password as it is; only with the user's consent.
  allowClearPassword?: boolean;
  timeoutMs?: number;
  signal?: AbortSignal;
}

export class ServerError extends Error {
  constructor(readonly code: number, readonly sqlState: string, message: string) {
    super(message);
    this.name = "ServerError";
  }
  override toString(): string {
    return this.sqlState ? `ERROR ${this.code} (${this.sqlState}): ${this.message}` : `ERROR ${this.code}: ${this.message}`;
  }
}

export class ConnectionClosedError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "ConnectionClosedError";
  }
}

export class AuthError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "AuthError";
  }
}

export interface ColumnDef {
  schema: string;
  table: string;
  orgTable: string;
  name: string;
  orgName: string;
  charset: number;
  length: number;
  type: number;
  flags: number;
  decimals: number;
}

export interface OkResult {
  kind: "ok";
  affectedRows: number;
  lastInsertId: number;
  warnings: number;
  statusFlags: number;
  info: string;
}

export interface ErrorResult {
  kind: "error";
  error: ServerError;
}

type Listener = () => void;

export class ResultSet {
  readonly kind = "rows";
  readonly rows: RowStore;
  done = false;
  warnings = 0;
  statusFlags = 0;
  error: ServerError | null = null;
  private listeners = new Set<Listener>();

  constructor(readonly columns: ColumnDef[]) {
    this.rows = new RowStore(columns.length);
  }

  // Called at most once per batch of arriving bytes, not per row.
  subscribe(l: Listener): () => void {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  }

  notify(): void {
    for (const l of this.listeners) l();
  }
}

export type StatementResult = OkResult | ErrorResult | ResultSet;

export interface QueryHandlers {
  // A new result (rows still arriving for a ResultSet).
  onResult?: (r: StatementResult) => void;
  signal?: AbortSignal;
}

export function parseError(payload: Uint8Array): ServerError {
  const r = new ByteReader(payload, 1);
  const code = r.u16();
  let sqlState = "";
  if (r.remaining > 0 && payload[r.pos] === 0x23 /* # */ && r.remaining >= 6) {
    r.skip(1);
    sqlState = utf8(r.bytes(5));
  }
  return new ServerError(code, sqlState, utf8(r.rest()));
}

export function parseOk(payload: Uint8Array): OkResult {
  const r = new ByteReader(payload, 1);
  const affectedRows = r.lenencInt();
  const lastInsertId = r.lenencInt();
  const statusFlags = r.remaining >= 2 ? r.u16() : 0;
  const warnings = r.remaining >= 2 ? r.u16() : 0;
  return { kind: "ok", affectedRows, lastInsertId, statusFlags, warnings, info: utf8(r.rest()) };
}

export function parseColumn(payload: Uint8Array): ColumnDef {
  const r = new ByteReader(payload);
  r.lenencBytes(); // catalog, always "def"
  const schema = r.lenencString();
  const table = r.lenencString();
  const orgTable = r.lenencString();
  const name = r.lenencString();
  const orgName = r.lenencString();
  r.lenencInt(); // length of the fixed fields
  const charset = r.u16();
  const length = r.u32();
  const type = r.u8();
  const flags = r.u16();
  const decimals = r.u8();
  return { schema, table, orgTable, name, orgName, charset, length, type, flags, decimals };
}

export interface Handshake {
  protocolVersion: number;
  serverVersion: string;
  connectionId: number;
  capabilities: number;
  charset: number;
  statusFlags: number;
  nonce: Uint8Array;
  authPlugin: string;
}

export function parseHandshake(payload: Uint8Array): Handshake {
  if (payload[0] === 0xff) throw parseError(payload);
  const r = new ByteReader(payload);
  const protocolVersion = r.u8();
  if (protocolVersion !== 10) throw new ProtocolError(`unsupported handshake protocol version ${protocolVersion}`);
  const serverVersion = r.nulString();
  const connectionId = r.u32();
  const part1 = r.bytes(8);
  r.skip(1);
  let capabilities = r.u16();
  let charset = 0, statusFlags = 0, authDataLen = 0;
  let part2: Uint8Array = new Uint8Array(0);
  let authPlugin = "";
  if (r.remaining > 0) {
    charset = r.u8();
    statusFlags = r.u16();
    capabilities = (capabilities | (r.u16() << 16)) >>> 0;
    authDataLen = r.u8();
    r.skip(10);
    if (capabilities & Capability.SecureConnection) {
      part2 = r.bytes(Math.min(r.remaining, Math.max(13, authDataLen - 8)));
      if (part2.length > 0 && part2[part2.length - 1] === 0) part2 = part2.subarray(0, part2.length - 1);
    }
    if (capabilities & Capability.PluginAuth) authPlugin = r.nulOrEndString();
  }
  const nonce = new Uint8Array(part1.length + part2.length);
  nonce.set(part1);
  nonce.set(part2, part1.length);
  return { protocolVersion, serverVersion, connectionId, capabilities, charset, statusFlags, nonce, authPlugin: authPlugin || nativePassword };
}

const wantedCapabilities =
  Capability.LongPassword | Capability.LongFlag | Capability.Protocol41 | Capability.Transactions |
  Capability.SecureConnection | Capability.MultiStatements | Capability.MultiResults |
  Capability.PSMultiResults | Capability.PluginAuth | Capability.PluginAuthLenencData | Capability.DeprecateEOF;

const requiredCapabilities = Capability.Protocol41 | Capability.SecureConnection;

type Waiter = { resolve: (p: Uint8Array) => void; reject: (e: Error) => void };

export class Connection {
  private channel: PacketChannel;
  private inbox: Uint8Array[] = [];
  private waiter: Waiter | null = null;
  private handler: ((payload: Uint8Array) => void) | null = null;
  private failHandler: ((e: Error) => void) | null = null;
  private failure: Error | null = null;
  private queue: Promise<unknown> = Promise.resolve();
  capabilities = 0;
  handshake: Handshake | null = null;
  statusFlags = 0;

  private constructor(private readonly transport: Transport) {
    this.channel = new PacketChannel((b) => transport.send(b), (p) => this.deliver(p));
    transport.onData = (bytes) => {
      if (this.failure) return;
      try {
        this.channel.reader.push(bytes);
      } catch (e) {
        this.fail(e instanceof Error ? e : new ProtocolError(String(e)));
      }
    };
    transport.onClose = (reason) => this.fail(new ConnectionClosedError(reason || "the connection to the database was closed"));
  }

  get closed(): boolean {
    return this.failure !== null;
  }

  // MariaDB puts "5.5.5-" before its version for the sake of old clients.
  get serverVersion(): string {
    return (this.handshake?.serverVersion ?? "").replace(/^5\.5\.5-(?=\d+\.\d+\.\d+-MariaDB)/, "");
  }

  // Performs the handshake and authentication; on failure the transport is closed.
  static async open(transport: Transport, options: ConnectOptions): Promise<Connection> {
    const conn = new Connection(transport);
    const timeoutMs = options.timeoutMs ?? 30000;
    const timer = setTimeout(() => conn.fail(new ConnectionClosedError(`no answer from the database within ${timeoutMs / 1000} s`)), timeoutMs);
    const onAbort = () => conn.fail(new ConnectionClosedError("connecting was cancelled"));
    options.signal?.addEventListener("abort", onAbort);
    try {
      await conn.authenticate(options);
      return conn;
    } catch (e) {
      conn.fail(e instanceof Error ? e : new Error(String(e)));
      throw e;
    } finally {
      clearTimeout(timer);
      options.signal?.removeEventListener("abort", onAbort);
    }
  }

  private deliver(payload: Uint8Array): void {
    if (this.handler) {
      this.handler(payload);
    } else if (this.waiter) {
      const w = this.waiter;
      this.waiter = null;
      w.resolve(payload);
    } else {
      this.inbox.push(payload);
    }
  }

  private next(): Promise<Uint8Array> {
    if (this.inbox.length > 0) return Promise.resolve(this.inbox.shift()!);
    if (this.failure) return Promise.reject(this.failure);
    return new Promise((resolve, reject) => (this.waiter = { resolve, reject }));
  }

  private fail(e: Error): void {
    if (this.failure) return;
    this.failure = e;
    this.transport.onData = () => {};
    this.transport.onClose = () => {};
    try {
      this.transport.close();
    } catch {
      // Closing an already broken socket: nothing more to do.
    }
    const w = this.waiter;
    this.waiter = null;
    w?.reject(e);
    const f = this.failHandler;
    this.failHandler = null;
    f?.(e);
  }

  private async authenticate(options: ConnectOptions): Promise<void> {
    const hs = parseHandshake(await this.next());
    this.handshake = hs;
    if ((hs.capabilities & requiredCapabilities) !== requiredCapabilities) {
      throw new ProtocolError("the server does not speak protocol 4.1 with secure authentication");
    }
    let caps = (wantedCapabilities & hs.capabilities) | Capability.Protocol41 | Capability.SecureConnection;
    if (options.database) caps |= Capability.ConnectWithDB & hs.capabilities;
    this.capabilities = caps >>> 0;

    let plugin = hs.authPlugin;
    let nonce = hs.nonce;
    let authData: Uint8Array;
    if (plugin === cachingSha2Password) authData = scrambleCachingSha2(options.password, nonce);
    else if (plugin === sha256Password) authData = options.password === "" ? new Uint8Array([0]) : new Uint8Array([1]);
    else if (plugin === clearPassword && options.allowClearPassword) authData = clearPasswordPayload(options.password);
    else {
      // Anything else: answer as native password; the server switches to the account's plugin.
      plugin = nativePassword;
      authData = scrambleNativePassword(options.password, nonce);
    }

    const w = new ByteWriter()
      .u32(this.capabilities)
      .u32(maxAllowedPacket)
      .u8(utf8mb4GeneralCI)
      .zeros(23)
      .nulString(options.user);
    if (this.capabilities & Capability.PluginAuthLenencData) w.lenencBytes(authData);
    else w.u8(authData.length).bytes(authData);
    if (this.capabilities & Capability.ConnectWithDB) w.nulString(options.database ?? "");
    if (this.capabilities & Capability.PluginAuth) w.nulString(plugin);
    this.channel.send(w.finish());

    for (;;) {
      const p = await this.next();
      switch (p[0]) {
        case 0x00:
          this.statusFlags = parseOk(p).statusFlags;
          return;
        case 0xff:
          throw parseError(p);
        case 0xfe: {
          if (p.length === 1) throw new AuthError("the server asked for the old pre-4.1 password scheme, which is not supported");
          const r = new ByteReader(p, 1);
          plugin = r.nulOrEndString();
          // Kept whole: the scrambles take the first 20 bytes, client_ed25519 signs all 32.
          nonce = r.rest();
          this.channel.send(await this.switchResponse(plugin, nonce, options));
          break;
        }
        case 0x01:
          await this.moreAuthData(plugin, p.subarray(1), nonce, options);
          break;
        default:
          throw new ProtocolError(`unexpected packet 0x${p[0].toString(16)} during authentication`);
      }
    }
  }

  private async switchResponse(plugin: string, nonce: Uint8Array, options: ConnectOptions): Promise<Uint8Array> {
    switch (plugin) {
      case nativePassword:
        return scrambleNativePassword(options.password, nonce);
      case cachingSha2Password:
        return scrambleCachingSha2(options.password, nonce);
      case sha256Password:
        return options.password === "" ? new Uint8Array([0]) : new Uint8Array([1]);
      case clearPassword:
        if (!options.allowClearPassword) {
          throw new AuthError("the server asks for the password in clear text (mysql_clear_password); allow clear-text passwords in the connection settings to go on");
        }
        return clearPasswordPayload(options.password);
      case clientEd25519:
        return signEd25519Password(options.password, nonce);
      default:
        throw new AuthError(`the server asks for the authentication method ${plugin}, which this client does not support`);
    }
  }

  private async moreAuthData(plugin: string, data: Uint8Array, nonce: Uint8Array, options: ConnectOptions): Promise<void> {
    if (plugin === cachingSha2Password && data.length === 1) {
      if (data[0] === 3) return; // fast authentication succeeded; an OK follows
      if (data[0] === 4) {
        // Full authentication: the link to the database is not TLS, so the password goes
        // encrypted with the server's RSA public key, which we ask for.
        this.channel.send(new Uint8Array([2]));
        return;
      }
    }
    if (plugin === cachingSha2Password || plugin === sha256Password) {
      const pem = utf8(data);
      if (!pem.includes("PUBLIC KEY")) throw new ProtocolError("expected the server's public key during authentication");
      this.channel.send(await encryptPasswordRsa(options.password, nonce, pem));
      return;
    }
    throw new ProtocolError(`unexpected extra authentication data for ${plugin}`);
  }

  // Runs one command at a time; a command started while another runs waits for it.
  private serial<T>(fn: () => Promise<T>): Promise<T> {
    const run = this.queue.then(fn, fn);
    this.queue = run.catch(() => undefined);
    return run;
  }

  private startCommand(payload: Uint8Array): void {
    if (this.failure) throw this.failure;
    this.channel.resetSequence();
    this.channel.send(payload);
  }

  // A command answered by one OK or ERR packet.
  private simpleCommand(payload: Uint8Array): Promise<OkResult> {
    return this.serial(async () => {
      this.startCommand(payload);
      const p = await this.next();
      if (p[0] === 0xff) throw parseError(p);
      if (p[0] !== 0x00) throw this.protocolFault(`unexpected packet 0x${p[0].toString(16)} in reply to a command`);
      const ok = parseOk(p);
      this.statusFlags = ok.statusFlags;
      return ok;
    });
  }

  private protocolFault(message: string): ProtocolError {
    const e = new ProtocolError(message);
    this.fail(e);
    return e;
  }

  ping(): Promise<OkResult> {
    return this.simpleCommand(new Uint8Array([Command.Ping]));
  }

  useDatabase(name: string): Promise<OkResult> {
    return this.simpleCommand(new ByteWriter().u8(Command.InitDB).bytes(encodeUtf8(name)).finish());
  }

  // Runs SQL text (several statements allowed) and gives one result per statement. A statement's
  // error ends the batch and is the last result; a dropped connection or protocol fault rejects.
  query(sql: string, handlers: QueryHandlers = {}): Promise<StatementResult[]> {
    return this.serial(() => new Promise<StatementResult[]>((resolve, reject) => {
      const results: StatementResult[] = [];
      const deprecateEOF = (this.capabilities & Capability.DeprecateEOF) !== 0;
      let state: "first" | "columns" | "columnsEnd" | "rows" = "first";
      let columnsLeft = 0;
      let columns: ColumnDef[] = [];
      let current: ResultSet | null = null;
      let pending = false;

      const add = (r: StatementResult) => {
        results.push(r);
        handlers.onResult?.(r);
      };
      const finish = (err?: Error) => {
        this.handler = null;
        this.failHandler = null;
        handlers.signal?.removeEventListener("abort", onAbort);
        if (current && !current.done) {
          current.done = true;
          current.notify();
        }
        if (err) reject(err);
        else resolve(results);
      };
      const afterStatement = (status: number) => {
        this.statusFlags = status;
        if (status & ServerStatus.MoreResultsExist) state = "first";
        else finish();
      };
      // Rows arrive in bursts of one transport message; tell the views once per burst.
      const flush = () => {
        pending = false;
        current?.notify();
      };
      const onAbort = () => this.fail(new ConnectionClosedError("the query was cancelled; the connection was closed to stop it"));

      this.failHandler = (e) => finish(e);
      this.handler = (p) => {
        switch (state) {
          case "first":
            if (p[0] === 0x00) {
              const ok = parseOk(p);
              add(ok);
              afterStatement(ok.statusFlags);
            } else if (p[0] === 0xff) {
              add({ kind: "error", error: parseError(p) });
              finish();
            } else if (p[0] === 0xfb) {
              // LOAD DATA LOCAL: this client never sends local files; an empty packet refuses.
              this.channel.send(new Uint8Array(0));
            } else {
              columnsLeft = new ByteReader(p).lenencInt();
              columns = [];
              state = columnsLeft > 0 ? "columns" : "rows";
            }
            break;
          case "columns":
            columns.push(parseColumn(p));
            if (--columnsLeft === 0) {
              if (deprecateEOF) {
                state = "rows";
                current = new ResultSet(columns);
                add(current);
              } else {
                state = "columnsEnd";
              }
            }
            break;
          case "columnsEnd":
            if (p[0] !== 0xfe) throw this.protocolFault("expected the end of the column definitions");
            state = "rows";
            current = new ResultSet(columns);
            add(current);
            break;
          case "rows": {
            const rs = current!;
            if (p[0] === 0xfe && p.length < maxPacketPayload && (deprecateEOF || p.length < 9)) {
              let status: number;
              if (deprecateEOF) {
                const ok = parseOk(p);
                rs.warnings = ok.warnings;
                status = ok.statusFlags;
              } else {
                const r = new ByteReader(p, 1);
                rs.warnings = r.u16();
                status = r.u16();
              }
              rs.statusFlags = status;
              rs.done = true;
              current = null;
              rs.notify();
              afterStatement(status);
            } else if (p[0] === 0xff) {
              rs.error = parseError(p);
              rs.done = true;
              current = null;
              rs.notify();
              add({ kind: "error", error: rs.error });
              finish();
            } else {
              rs.rows.add(p);
              if (!pending) {
                pending = true;
                queueMicrotask(flush);
              }
            }
            break;
          }
        }
      };
      handlers.signal?.addEventListener("abort", onAbort);
      try {
        this.startCommand(new ByteWriter().u8(Command.Query).bytes(encodeUtf8(sql)).finish());
      } catch (e) {
        finish(e as Error);
      }
    }));
  }

  // Says goodbye (COM_QUIT) and closes the transport.
  close(): void {
    if (this.failure) return;
    try {
      this.channel.resetSequence();
      this.channel.send(new Uint8Array([Command.Quit]));
    } catch {
      // The transport is already gone.
    }
    this.fail(new ConnectionClosedError("the connection was closed"));
  }
}
