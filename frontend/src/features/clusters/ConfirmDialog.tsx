// A modal confirmation: Escape or Cancel says no; focus starts on Cancel.
import { useEffect, useRef, useState } from "preact/hooks";

interface Props {
  title: string;
  body: string;
  confirm: string;
  onConfirm: () => Promise<void> | void;
  onCancel: () => void;
}

export function ConfirmDialog({ title, body, confirm, onConfirm, onCancel }: Props) {
  const cancel = useRef<HTMLButtonElement>(null);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    cancel.current?.focus();
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && onCancel();
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
  return (
    <div class="backdrop" onClick={onCancel}>
      <div class="dialog" role="alertdialog" aria-modal="true" aria-labelledby="confirm-title" onClick={(e) => e.stopPropagation()}>
        <h2 id="confirm-title">{title}</h2>
        <p>{body}</p>
        <div class="actions">
          <button type="button" ref={cancel} onClick={onCancel}>Cancel</button>
          <button
            type="button"
            class="primary danger"
            disabled={busy}
            onClick={async () => {
              setBusy(true);
              await onConfirm();
            }}
          >
            {confirm}
          </button>
        </div>
      </div>
    </div>
  );
}
