#!/usr/bin/env bash
# Installs the browser tests' node modules from package-lock.json unless the pinned ones are already there.
set -euo pipefail
cd "$(dirname "$0")"
stale=$(node -e '
  const lock = require("./package-lock.json").packages;
  for (const [p, v] of Object.entries(lock)) {
    if (!p.startsWith("node_modules/")) continue;
    let have = "";
    try { have = require("./" + p + "/package.json").version; } catch (e) { /* not installed */ }
    if (have !== v.version) { console.log(p); break; }
  }')
if [ -n "$stale" ]; then
  npm ci --no-audit --no-fund
fi
node -p "Object.entries(require('./package-lock.json').packages).filter(([p]) => p).map(([p, v]) => p.slice(13) + ' ' + v.version).join('\n')"
