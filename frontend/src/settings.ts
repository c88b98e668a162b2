// The settings the server wrote into the index page as globals, read once at start-up.
export interface Settings {
  allowClusterMutations: boolean;
  rootRedirect: string;
  disableAddNewClusterUI: boolean;
  managedService: boolean;
  baseURL: string; // begins and ends with "/"
  params: Record<string, string>;
}

type Globals = Record<string, unknown>;

const known = new Set([
  "ALLOW_CLUSTER_MUTATIONS", "ROOT_REDIRECT", "DISABLE_UPGRADE_NOTIFICATIONS", "MANAGED_SERVICE",
  "ENABLED_FEATURES", "APP_NAME", "DISABLE_UI_TELEMETRY", "DISABLE_ADD_NEW_CLUSTER_UI", "BASE_URL",
]);

export function normaliseBaseURL(raw: unknown): string {
  let base = typeof raw === "string" && raw !== "" ? raw : "/";
  if (!base.startsWith("/")) base = "/" + base;
  if (!base.endsWith("/")) base += "/";
  return base;
}

export function readSettings(g: Globals, paramNames: readonly string[] = []): Settings {
  const params: Record<string, string> = {};
  for (const name of paramNames) {
    if (!known.has(name) && typeof g[name] === "string") params[name] = g[name] as string;
  }
  return {
    // A page without its globals (opened from disk) behaves like the server's defaults.
    allowClusterMutations: g.ALLOW_CLUSTER_MUTATIONS !== false,
    rootRedirect: typeof g.ROOT_REDIRECT === "string" ? g.ROOT_REDIRECT : "",
    disableAddNewClusterUI: g.DISABLE_ADD_NEW_CLUSTER_UI === true,
    managedService: g.MANAGED_SERVICE === true,
    baseURL: normaliseBaseURL(g.BASE_URL),
    params,
  };
}
