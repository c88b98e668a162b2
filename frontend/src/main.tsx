// Reads the settings the server wrote into the index page and mounts the app.
import "./styles/base.css";
import { render } from "preact";
import { readSettings } from "./settings";
import { App } from "./app";

// Page parameters the server adds after a single sign-on.
const pageParams = ["SAML_LOGIN_ASSERTION", "SAML_LOGIN_USER", "SAML_LOGIN_CLUSTER_ID"];
const settings = readSettings(window as unknown as Record<string, unknown>, pageParams);
const root = document.getElementById("react-root");
if (root) render(<App settings={settings} />, root);
