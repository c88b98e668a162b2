// Writes dist/index-lumora.html, the template the server fills in at start-up, from Vite's
// manifest. The server's template engine only knows {{.Field}} and one range over GlobalParams.
import { readFileSync, writeFileSync, rmSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { dirname, join } from "node:path";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const dist = join(root, "dist");
const manifestPath = join(dist, ".vite", "manifest.json");
const manifest = JSON.parse(readFileSync(manifestPath, "utf8"));
const entry = manifest["src/main.tsx"];
if (!entry || !entry.isEntry) throw new Error("build manifest has no entry for src/main.tsx");

const styles = new Set(entry.css ?? []);
const preloads = new Set();
const visit = (key) => {
  const chunk = manifest[key];
  for (const css of chunk.css ?? []) styles.add(css);
  for (const dep of chunk.imports ?? []) {
    if (!preloads.has(manifest[dep].file)) {
      preloads.add(manifest[dep].file);
      visit(dep);
    }
  }
};
visit("src/main.tsx");

// Values and keys come from the server's settings; text values are written unchanged by the server,
// page parameter values are escaped by it for a double-quoted string.
const globals = [
  ["ALLOW_CLUSTER_MUTATIONS", "{{.JsAllowClusterMutations}}"],
  ["ROOT_REDIRECT", '"{{.JsRootRedirect}}"'],
  ["DISABLE_UPGRADE_NOTIFICATIONS", "{{.JsDisableUpgradeNotifications}}"],
  ["MANAGED_SERVICE", "{{.JsManagedService}}"],
  ["ENABLED_FEATURES", '["create-cluster"]'],
  ["APP_NAME", '"lumora"'],
  ["DISABLE_UI_TELEMETRY", "{{.JsDisableUITelemetry}}"],
  ["DISABLE_ADD_NEW_CLUSTER_UI", "{{.JsDisableAddNewClusterUI}}"],
  ["BASE_URL", '"{{.JsBaseURL}}"'],
];

// Analytics exist only in builds made with a write key; the default build loads nothing from
// outside the server.
const writeKey = process.env.LUMORA_ANALYTICS_WRITE_KEY ?? "";
const loaderURL = process.env.LUMORA_ANALYTICS_LOADER_URL ?? "";
const analytics =
  writeKey && loaderURL
    ? `<script>if (!window.DISABLE_UI_TELEMETRY) { window.LUMORA_ANALYTICS_WRITE_KEY = ${JSON.stringify(writeKey)}; ` +
      `const s = document.createElement("script"); s.async = true; s.src = ${JSON.stringify(loaderURL)}; document.head.appendChild(s); }</script>\n`
    : "";

const lines = [
  "<!DOCTYPE html>",
  '<html lang="en">',
  "<head>",
  '<meta charset="utf-8">',
  '<meta name="viewport" content="width=device-width, initial-scale=1, maximum-scale=1, user-scalable=no">',
  '<base href="{{.JsBaseURL}}dist/">',
  "<title>Orvanthe Lumora</title>",
  '<link rel="icon" href="favicon.ico">',
  ...[...styles].map((href) => `<link rel="stylesheet" href="${href}">`),
  ...[...preloads].map((href) => `<link rel="modulepreload" href="${href}">`),
  "</head>",
  "<body>",
  '<div id="react-root"></div>',
  ...globals.map(([name, value]) => `<script>window.${name} = ${value};</script>`),
  '{{range $key, $value := .GlobalParams}}<script>window["{{$key}}"] = "{{$value}}";</script>',
  "{{end}}" + analytics + `<script type="module" src="${entry.file}"></script>`,
  "</body>",
  "</html>",
  "",
];
writeFileSync(join(dist, "index-lumora.html"), lines.join("\n"));
rmSync(join(dist, ".vite"), { recursive: true, force: true });
