import type { Settings } from "./settings";

export function App({ settings }: { settings: Settings }) {
  return <main>Orvanthe Lumora {settings.baseURL}</main>;
}
