// The app's frame and its two places: the cluster list at the base URL, and a cluster's workspace
// at the base URL + "clusters/<id>" (the id may also be a connection token).
import { useEffect, useMemo, useState } from "preact/hooks";
import { ClustersApi } from "./api/clusters";
import type { Settings } from "./settings";
import { ClusterList } from "./features/clusters/ClusterList";
import type { Workspace as WorkspaceComponent } from "./features/workspace/Workspace";

// The workspace brings the SQL editor; it loads only when a cluster is opened.
let workspaceModule: Promise<typeof WorkspaceComponent> | null = null;
const loadWorkspace = () => (workspaceModule ??= import("./features/workspace/Workspace").then((m) => m.Workspace));

export type Place = { kind: "list" } | { kind: "cluster"; id: string };

export function placeOf(baseURL: string, pathname: string, search: string): Place {
  const rel = pathname.startsWith(baseURL) ? pathname.slice(baseURL.length) : "";
  const m = /^clusters\/([^/]+)\/?$/.exec(rel);
  if (m) {
    try {
      return { kind: "cluster", id: decodeURIComponent(m[1]) };
    } catch {
      return { kind: "list" };
    }
  }
  // A link that carries a connection token as ?id=... opens that connection.
  const id = new URLSearchParams(search).get("id");
  if (id) return { kind: "cluster", id };
  return { kind: "list" };
}

export function App({ settings }: { settings: Settings }) {
  const api = useMemo(() => new ClustersApi(settings.baseURL), [settings.baseURL]);
  const [place, setPlace] = useState<Place>(() => placeOf(settings.baseURL, location.pathname, location.search));

  useEffect(() => {
    const onPop = () => setPlace(placeOf(settings.baseURL, location.pathname, location.search));
    window.addEventListener("popstate", onPop);
    // The administrator may send visitors of the start page elsewhere.
    const here = location.pathname;
    if (settings.rootRedirect && place.kind === "list" && (here === settings.baseURL || here + "/" === settings.baseURL) && settings.rootRedirect !== here) {
      location.replace(settings.rootRedirect);
    }
    return () => window.removeEventListener("popstate", onPop);
  }, []);

  const [Workspace, setWorkspace] = useState<typeof WorkspaceComponent | null>(null);
  const [loadError, setLoadError] = useState("");
  useEffect(() => {
    if (place.kind === "cluster" && !Workspace) {
      loadWorkspace().then((w) => setWorkspace(() => w), () => setLoadError("The workspace could not be loaded from the server; reload the page to try again."));
    }
  }, [place.kind]);

  const go = (p: Place) => {
    const url = p.kind === "list" ? settings.baseURL : `${settings.baseURL}clusters/${encodeURIComponent(p.id)}`;
    history.pushState(null, "", url);
    setPlace(p);
  };

  useEffect(() => {
    document.title = "Orvanthe Lumora";
  }, [place]);

  return (
    <div class="app">
      <nav class="topbar">
        <a
          class="brand"
          href={settings.baseURL}
          onClick={(e) => {
            e.preventDefault();
            go({ kind: "list" });
          }}
        >
          <img src="favicon.ico" alt="" width={18} height={18} />
          Lumora
        </a>
        {place.kind === "cluster" && <span class="crumb">/ workspace</span>}
      </nav>
      <main class="content">
        {place.kind === "list" ? (
          <ClusterList api={api} settings={settings} open={(id) => go({ kind: "cluster", id })} />
        ) : Workspace ? (
          <Workspace key={place.id} api={api} settings={settings} clusterId={place.id} back={() => go({ kind: "list" })} />
        ) : (
          <p class={loadError ? "error page" : "muted page"} role="status">{loadError || "Loading…"}</p>
        )}
      </main>
    </div>
  );
}
