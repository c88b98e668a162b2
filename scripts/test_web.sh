#!/usr/bin/env bash
# Unit tests of the browser app: type check, then Vitest. Installs the app's npm packages when missing.
set -euo pipefail
cd "$(dirname "$0")/../frontend"
if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --prefer-offline
fi
npx tsc --noEmit -p .
npx vitest run --reporter=dot
