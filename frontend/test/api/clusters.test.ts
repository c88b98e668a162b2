import { describe, expect, it } from "vitest";
import { ClustersApi, emptyCluster, tokenDetails, validateCluster, type ClusterInfo } from "../../src/api/clusters";
import { readSettings } from "../../src/settings";
import { proxyURL } from "../../src/connection/socket";
import { placeOf } from "../../src/app";

const valid = (): ClusterInfo => ({ ...emptyCluster(), name: "n", hostname: "h" });

describe("validateCluster", () => {
  const cases: [string, (c: ClusterInfo) => void, string | null][] = [
    ["a valid record", () => {}, null],
    ["an empty name", (c) => (c.name = ""), "the cluster name cannot be empty"],
    ["a name of 40 bytes", (c) => (c.name = "x".repeat(40)), null],
    ["a name of 41 bytes", (c) => (c.name = "x".repeat(41)), "the cluster name cannot be longer than 40 characters"],
    ["a name of 40 two-byte letters", (c) => (c.name = "é".repeat(40)), "the cluster name cannot be longer than 40 characters"],
    ["an empty host", (c) => (c.hostname = ""), "the cluster hostname cannot be empty"],
    ["a description of 101 bytes", (c) => (c.description = "d".repeat(101)), "the cluster description cannot be longer than 100 characters"],
    ["websocketSSL without websocket", (c) => (c.websocketSSL = true), "the cluster cannot have websocketSSL enabled without websocket also enabled"],
    ["a remote monitoring without host", (c) => (c.monitoring = { isLocal: false, reuseCredentials: true, monitoringDatabaseName: "m", monitoringClusterName: null, port: null, hostname: null, username: null, password: null }), "the monitoring cluster must have a hostname and port if it is not local"],
    ["a remote monitoring without login", (c) => (c.monitoring = { isLocal: false, reuseCredentials: false, monitoringDatabaseName: "m", monitoringClusterName: null, port: 1, hostname: "", username: null, password: null }), "the monitoring cluster must have a username and password if it is not local"],
    ["a local monitoring without database", (c) => (c.monitoring = { isLocal: true, reuseCredentials: false, monitoringDatabaseName: "", monitoringClusterName: null, port: null, hostname: null, username: null, password: null }), "the monitoring cluster must have a database name"],
    ["a profile of 21 bytes", (c) => (c.profile = "p".repeat(21)), "the cluster profile cannot be longer than 20 characters"],
  ];
  for (const [label, change, want] of cases) {
    it(`gives ${JSON.stringify(want)} for ${label}`, () => {
      const c = valid();
      change(c);
      expect(validateCluster(c)).toBe(want);
    });
  }
});

describe("ClustersApi", () => {
  it("builds every URL from the base URL and reports the server's text on failure", async () => {
    const calls: string[] = [];
    const fake = (async (url: string, init: RequestInit) => {
      calls.push(`${init.method} ${url}`);
      if (init.method === "DELETE") return new Response("404 not found\n", { status: 404 });
      return new Response('{"clusters":[]}\n', { status: 200 });
    }) as unknown as typeof fetch;
    const api = new ClustersApi("/lumora/", fake);
    expect(await api.list()).toEqual([]);
    await expect(api.remove("a/b")).rejects.toThrow("404 not found");
    expect(calls).toEqual(["GET /lumora/api/clusters", "DELETE /lumora/api/clusters/a%2Fb"]);
  });
});

describe("page settings and places", () => {
  it("reads the server's globals, defaulting like the server", () => {
    expect(readSettings({ BASE_URL: "/lumora/", ALLOW_CLUSTER_MUTATIONS: false, DISABLE_ADD_NEW_CLUSTER_UI: true, SAML_LOGIN_USER: "u", name: "x" }, ["SAML_LOGIN_USER"])).toEqual({
      allowClusterMutations: false, rootRedirect: "", disableAddNewClusterUI: true, managedService: false, baseURL: "/lumora/", params: { SAML_LOGIN_USER: "u" },
    });
    expect(readSettings({}).baseURL).toBe("/");
    expect(readSettings({}).allowClusterMutations).toBe(true);
  });

  it("builds proxy URLs under the base URL", () => {
    const loc = { protocol: "https:", host: "db.example:8443" };
    expect(proxyURL("/lumora/", { id: "a b" }, loc)).toBe("wss://db.example:8443/lumora/proxy?id=a+b");
    expect(proxyURL("/", { hostname: "127.0.0.1", port: 3306 }, { protocol: "http:", host: "h" })).toBe("ws://h/proxy?hostname=127.0.0.1&port=3306");
  });

  it("finds the place from the path under the base URL", () => {
    expect(placeOf("/lumora/", "/lumora/", "")).toEqual({ kind: "list" });
    expect(placeOf("/lumora/", "/lumora/clusters/x%2Fy", "")).toEqual({ kind: "cluster", id: "x/y" });
    expect(placeOf("/", "/", "?id=tok.en.here")).toEqual({ kind: "cluster", id: "tok.en.here" });
    expect(placeOf("/", "/other/clusters/x", "")).toEqual({ kind: "list" });
  });

  it("reads a connection token's display details", () => {
    const payload = Buffer.from(JSON.stringify({ nam: "", usr: "ann", end: "db1:4000", env: "d" })).toString("base64url");
    expect(tokenDetails(`e30.${payload}.sig`)).toEqual({ name: "db1", user: "ann", endpoint: "db1:4000" });
    expect(tokenDetails("plain-id")).toBeNull();
  });
});
