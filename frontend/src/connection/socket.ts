// The only owner of the WebSocket: opens the proxy's socket and offers it as a byte transport.
import type { Transport } from "./protocol/client";

export type ProxyTarget = { id: string } | { hostname: string; port: number };

// The proxy lives at the base URL followed by "proxy", on the page's own host.
export function proxyURL(baseURL: string, target: ProxyTarget, location: { protocol: string; host: string } = window.location): string {
  const query = new URLSearchParams();
  if ("id" in target) query.set("id", target.id);
  else {
    query.set("hostname", target.hostname);
    query.set("port", String(target.port));
  }
  const scheme = location.protocol === "https:" ? "wss:" : "ws:";
  return `${scheme}//${location.host}${baseURL}proxy?${query.toString()}`;
}

export const openTimeoutMs = 65000;

// Resolves once the socket is open. The proxy answers refusals before the upgrade, which a browser
// reports only as a failed socket, so the message stays general.
export function openSocket(url: string, signal?: AbortSignal): Promise<Transport> {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url);
    ws.binaryType = "arraybuffer";
    let opened = false;
    const transport: Transport = {
      send: (bytes) => ws.send(bytes),
      close: () => ws.close(1000),
      onData: () => {},
      onClose: () => {},
    };
    const timer = setTimeout(() => {
      ws.close();
      reject(new Error("the server did not open the database connection in time"));
    }, openTimeoutMs);
    const onAbort = () => {
      clearTimeout(timer);
      ws.close();
      reject(new DOMException("cancelled", "AbortError"));
    };
    signal?.addEventListener("abort", onAbort, { once: true });
    ws.onopen = () => {
      opened = true;
      clearTimeout(timer);
      signal?.removeEventListener("abort", onAbort);
      resolve(transport);
    };
    ws.onmessage = (ev) => {
      if (ev.data instanceof ArrayBuffer) transport.onData(new Uint8Array(ev.data));
      else transport.onClose("the server sent a text message on the database connection");
    };
    ws.onclose = (ev) => {
      clearTimeout(timer);
      if (!opened) {
        reject(new Error("could not reach the database through the server (the server refused the connection or could not reach the database host)"));
        return;
      }
      transport.onClose(ev.code === 1000 ? "the connection to the database was closed" : `the connection to the database was lost (code ${ev.code})`);
    };
  });
}
