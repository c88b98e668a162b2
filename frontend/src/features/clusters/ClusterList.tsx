// The cluster list: connect to a cluster, add one, delete one (with confirmation).
import { useEffect, useState } from "preact/hooks";
import type { ClusterInfo, ClustersApi } from "../../api/clusters";
import type { Settings } from "../../settings";
import { ClusterForm } from "./ClusterForm";
import { ConfirmDialog } from "./ConfirmDialog";
import "./style.css";

interface Props {
  api: ClustersApi;
  settings: Settings;
  open: (id: string) => void;
}

export function ClusterList({ api, settings, open }: Props) {
  const [clusters, setClusters] = useState<ClusterInfo[] | null>(null);
  const [error, setError] = useState("");
  const [adding, setAdding] = useState(false);
  const [deleting, setDeleting] = useState<ClusterInfo | null>(null);
  const canAdd = settings.allowClusterMutations && !settings.disableAddNewClusterUI;

  const load = async (signal?: AbortSignal) => {
    try {
      setClusters(await api.list(signal));
      setError("");
    } catch (e) {
      if ((e as Error).name !== "AbortError") setError(`Could not load the clusters: ${(e as Error).message}`);
    }
  };

  useEffect(() => {
    const ctl = new AbortController();
    void load(ctl.signal);
    return () => ctl.abort();
  }, []);

  const remove = async (c: ClusterInfo) => {
    try {
      await api.remove(c.id);
      setDeleting(null);
      await load();
    } catch (e) {
      setDeleting(null);
      setError(`Could not delete ${c.name}: ${(e as Error).message}`);
    }
  };

  if (adding) {
    return (
      <ClusterForm
        api={api}
        settings={settings}
        onCancel={() => setAdding(false)}
        onSaved={async () => {
          setAdding(false);
          await load();
        }}
      />
    );
  }

  return (
    <section class="page clusters">
      <header class="page-head">
        <h1>Clusters</h1>
        {canAdd && (
          <button type="button" class="primary" onClick={() => setAdding(true)}>
            Add cluster
          </button>
        )}
      </header>
      {error && <p class="error" role="alert">{error}</p>}
      {clusters === null && !error && <p class="muted">Loading…</p>}
      {clusters !== null && clusters.length === 0 && (
        <div class="empty">
          <p>No clusters yet.</p>
          {canAdd ? <p class="muted">Add one with its host and port to start working with it.</p> : <p class="muted">Your administrator has not added any clusters.</p>}
        </div>
      )}
      {clusters !== null && clusters.length > 0 && (
        <ul class="cluster-list" aria-label="Clusters">
          {clusters.map((c) => (
            <li class="cluster-card" key={c.id} data-testid="cluster">
              <a
                class="cluster-main"
                href={`${settings.baseURL}clusters/${encodeURIComponent(c.id)}`}
                onClick={(e) => {
                  if (e.ctrlKey || e.metaKey || e.shiftKey) return;
                  e.preventDefault();
                  open(c.id);
                }}
              >
                <span class="cluster-name">{c.name}</span>
                <span class="cluster-host">{c.hostname}:{c.port}</span>
                {c.description && <span class="cluster-desc">{c.description}</span>}
              </a>
              {c.profile && <span class={"badge profile-" + c.profile.toLowerCase()}>{c.profile}</span>}
              {settings.allowClusterMutations && (
                <button type="button" class="quiet danger" aria-label={`Delete ${c.name}`} onClick={() => setDeleting(c)}>
                  Delete
                </button>
              )}
            </li>
          ))}
        </ul>
      )}
      {deleting && (
        <ConfirmDialog
          title={`Delete ${deleting.name}?`}
          body={`The cluster ${deleting.name} (${deleting.hostname}:${deleting.port}) is removed from the list. Its database is not touched.`}
          confirm="Delete"
          onConfirm={() => remove(deleting)}
          onCancel={() => setDeleting(null)}
        />
      )}
    </section>
  );
}
