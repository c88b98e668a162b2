// Asks for the login of one connection. Nothing is stored unless "remember for this tab" is ticked.
import { useState } from "preact/hooks";
import type { Credentials } from "../../connection/session";
import "./style.css";

interface Props {
  clusterName: string;
  initial: Credentials | null;
  defaultUser: string;
  busy: boolean;
  error: string;
  onConnect: (creds: Credentials, remember: boolean) => void;
  onCancel?: () => void;
}

export function ConnectForm({ clusterName, initial, defaultUser, busy, error, onConnect, onCancel }: Props) {
  const [user, setUser] = useState(initial?.user ?? defaultUser);
  const [password, setPassword] = useState(initial?.password ?? "");
  const [database, setDatabase] = useState(initial?.database ?? "");
  const [allowClear, setAllowClear] = useState(initial?.allowClearPassword ?? false);
  const [remember, setRemember] = useState(initial !== null);

  return (
    <form
      class="connect-form"
      aria-label={`Connect to ${clusterName}`}
      onSubmit={(e) => {
        e.preventDefault();
        onConnect({ user, password, database: database.trim(), allowClearPassword: allowClear }, remember);
      }}
    >
      <h2>Connect to {clusterName}</h2>
      <div class="field">
        <label for="c-user">User</label>
        <input id="c-user" name="user" value={user} onInput={(e) => setUser(e.currentTarget.value)} autoComplete="username" autoFocus={!user} required spellcheck={false} />
      </div>
      <div class="field">
        <label for="c-pass">Password</label>
        <input id="c-pass" name="password" type="password" value={password} onInput={(e) => setPassword(e.currentTarget.value)} autoComplete="current-password" autoFocus={!!user} />
      </div>
      <div class="field">
        <label for="c-db">Database (optional)</label>
        <input id="c-db" name="database" value={database} onInput={(e) => setDatabase(e.currentTarget.value)} spellcheck={false} />
      </div>
      <label class="check"><input type="checkbox" name="remember" checked={remember} onChange={(e) => setRemember(e.currentTarget.checked)} /> Remember for this tab</label>
      <label class="check" title="Needed by some LDAP and PAM logins; the password then travels to the database as it is.">
        <input type="checkbox" name="allowClear" checked={allowClear} onChange={(e) => setAllowClear(e.currentTarget.checked)} /> Allow sending the password in clear text
      </label>
      {error && <p class="error" role="alert" data-testid="connect-error">{error}</p>}
      <div class="actions">
        {onCancel && <button type="button" onClick={onCancel}>Back</button>}
        <button type="submit" class="primary" disabled={busy || user === ""}>{busy ? "Connecting…" : "Connect"}</button>
      </div>
    </form>
  );
}
