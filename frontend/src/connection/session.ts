// Opening a database connection through the server's proxy.
import { Connection, type ConnectOptions } from "./protocol/client";
import { openSocket, proxyURL, type ProxyTarget } from "./socket";

export interface Credentials {
  user: string;
  password: string;
  database: string;
  allowClearPassword: boolean;
}

export async function connect(baseURL: string, target: ProxyTarget, creds: Credentials, signal?: AbortSignal): Promise<Connection> {
  const transport = await openSocket(proxyURL(baseURL, target), signal);
  const options: ConnectOptions = {
    user: creds.user,
    password: creds.password,
    database: creds.database || undefined,
    allowClearPassword: creds.allowClearPassword,
    signal,
  };
  return Connection.open(transport, options);
}

// Connects, pings and hangs up: the form's "test connection". Gives the server's version.
export async function testConnection(baseURL: string, hostname: string, port: number, creds: Credentials, signal?: AbortSignal): Promise<string> {
  const conn = await connect(baseURL, { hostname, port }, creds, signal);
  try {
    await conn.ping();
    return conn.serverVersion;
  } finally {
    conn.close();
  }
}

// Credentials are kept only when the user asks, and only for this tab (sessionStorage).
const storageKey = (clusterId: string) => `lumora.credentials.${clusterId}`;

export function rememberedCredentials(clusterId: string): Credentials | null {
  try {
    const raw = sessionStorage.getItem(storageKey(clusterId));
    return raw ? (JSON.parse(raw) as Credentials) : null;
  } catch {
    return null;
  }
}

export function rememberCredentials(clusterId: string, creds: Credentials | null): void {
  try {
    if (creds) sessionStorage.setItem(storageKey(clusterId), JSON.stringify(creds));
    else sessionStorage.removeItem(storageKey(clusterId));
  } catch {
    // Storage disabled: nothing is remembered.
  }
}
