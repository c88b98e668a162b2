// The only caller of the server's JSON API: cluster list, add, delete, liveness.
export interface MonitoringInfo {
  isLocal: boolean;
  reuseCredentials: boolean;
  monitoringDatabaseName: string;
  monitoringClusterName: string | null;
  port: number | null;
  hostname: string | null;
  username: string | null;
  password: string | null;
}

export interface ClusterInfo {
  id: string;
  name: string;
  description: string;
  hostname: string;
  port: number;
  profile: string;
  websocket: boolean;
  websocketSSL: boolean;
  kerberosAutoLogin: boolean;
  monitoring: MonitoringInfo | null;
  samlEnabled: boolean;
}

export const nameMaxLength = 40;
export const descriptionMaxLength = 100;
export const profileMaxLength = 20;
export const profiles = ["DEVELOPMENT", "STAGING", "PRODUCTION"];

const byteLength = (s: string) => new TextEncoder().encode(s).length;

// The server's rules, in its order, so the form can say what is wrong before sending.
export function validateCluster(c: ClusterInfo): string | null {
  if (c.name === "") return "the cluster name cannot be empty";
  if (byteLength(c.name) > nameMaxLength) return `the cluster name cannot be longer than ${nameMaxLength} characters`;
  if (c.hostname === "") return "the cluster hostname cannot be empty";
  if (byteLength(c.description) > descriptionMaxLength) return `the cluster description cannot be longer than ${descriptionMaxLength} characters`;
  if (c.websocketSSL && !c.websocket) return "the cluster cannot have websocketSSL enabled without websocket also enabled";
  const m = c.monitoring;
  if (m && !m.isLocal && (m.hostname === null || m.port === null)) return "the monitoring cluster must have a hostname and port if it is not local";
  if (m && !m.isLocal && !m.reuseCredentials && (m.password === null || m.username === null)) return "the monitoring cluster must have a username and password if it is not local";
  if (m && m.monitoringDatabaseName === "") return "the monitoring cluster must have a database name";
  if (byteLength(c.profile) > profileMaxLength) return `the cluster profile cannot be longer than ${profileMaxLength} characters`;
  if (!Number.isInteger(c.port)) return "the port must be a whole number";
  return null;
}

export class ApiError extends Error {
  constructor(readonly status: number, message: string) {
    super(message);
    this.name = "ApiError";
  }
}

export class ClustersApi {
  constructor(private readonly baseURL: string, private readonly fetchFn: typeof fetch = (...a) => fetch(...a)) {}

  private async call<T>(method: string, path: string, body?: unknown, signal?: AbortSignal): Promise<T> {
    let res: Response;
    try {
      res = await this.fetchFn(`${this.baseURL}api/${path}`, {
        method,
        headers: body === undefined ? undefined : { "Content-Type": "application/json" },
        body: body === undefined ? undefined : JSON.stringify(body),
        signal,
        credentials: "same-origin",
      });
    } catch (e) {
      if ((e as Error).name === "AbortError") throw e;
      throw new ApiError(0, "the server cannot be reached");
    }
    const text = await res.text();
    if (!res.ok) {
      const reason = text.trim() || `${res.status} ${res.statusText}`;
      throw new ApiError(res.status, res.status === 405 ? "the server does not allow changes to the cluster list" : reason);
    }
    try {
      return JSON.parse(text) as T;
    } catch {
      throw new ApiError(res.status, "the server's answer is not JSON");
    }
  }

  async list(signal?: AbortSignal): Promise<ClusterInfo[]> {
    const r = await this.call<{ clusters: ClusterInfo[] | null }>("GET", "clusters", undefined, signal);
    return r.clusters ?? [];
  }

  async create(c: Omit<ClusterInfo, "id">): Promise<ClusterInfo> {
    const r = await this.call<{ cluster: ClusterInfo }>("POST", "clusters", c);
    return r.cluster;
  }

  async remove(id: string): Promise<void> {
    await this.call<{ success: boolean }>("DELETE", `clusters/${encodeURIComponent(id)}`);
  }
}

export function emptyCluster(): ClusterInfo {
  return {
    id: "", name: "", description: "", hostname: "", port: 3306, profile: "DEVELOPMENT",
    websocket: false, websocketSSL: false, kerberosAutoLogin: false, monitoring: null, samlEnabled: false,
  };
}

// A connection token's display details, read without checking its signature (the server does).
export function tokenDetails(id: string): { name: string; user: string; endpoint: string } | null {
  const parts = id.split(".");
  if (parts.length !== 3) return null;
  try {
    const json = atob(parts[1].replace(/-/g, "+").replace(/_/g, "/").padEnd(Math.ceil(parts[1].length / 4) * 4, "="));
    const claims = JSON.parse(new TextDecoder().decode(Uint8Array.from(json, (c) => c.charCodeAt(0))));
    if (typeof claims !== "object" || claims === null) return null;
    const endpoint = typeof claims.end === "string" ? claims.end : "";
    const name = typeof claims.nam === "string" && claims.nam ? claims.nam : endpoint.split(":")[0];
    return { name, user: typeof claims.usr === "string" ? claims.usr : "", endpoint };
  } catch {
    return null;
  }
}
