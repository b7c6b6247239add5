#!/usr/bin/env bash
# Installs the browser tests' node modules from package-lock.json unless the pinned ones are already there.
set -euo pipefail
cd "$(dirname "$0")"
want=$(node -p "require('./package-lock.json').packages['node_modules/playwright-core'].version")
have=$(node -p "try { require('./node_modules/playwright-core/package.json').version } catch (e) { '' }")
if [ "$want" != "$have" ]; then
  npm ci --no-audit --no-fund
fi
echo "playwright-core $want"
