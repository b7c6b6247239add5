#!/bin/sh
# orvane.exe headless under Wine: it prints its page address, serves the page with the run's
# token inlined, answers a bridge call that carries the token and refuses one that does not.
#   headless_test.sh ORVANE_EXE WINE_RUN CURL
set -eu
exe=$1 wine_run=$2 curl=$3
tmp=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; cat "$tmp/err" >&2 2>/dev/null || true; exit 1; }

ORVANE_HEADLESS=1 "$wine_run" "$exe" >"$tmp/out" 2>"$tmp/err" </dev/null &
pid=$!
address=
for _ in $(seq 1 600); do
  address=$(grep -o 'http://127\.0\.0\.1:[0-9]*/' "$tmp/out" 2>/dev/null | head -1 || true)
  [ -n "$address" ] && break
  kill -0 "$pid" 2>/dev/null || fail "orvane.exe ended before serving"
  sleep 0.1
done
[ -n "$address" ] || fail "no page address printed"

"$curl" -fsS --max-time 20 -o "$tmp/page" "$address" || fail "page not served"
token=$(grep -o 'window.__OV_TOKEN="[0-9a-f]*"' "$tmp/page" | head -1 | sed 's/.*="\(.*\)"/\1/')
[ -n "$token" ] || fail "no token in the page"
grep -q '<script src="app.js"></script>' "$tmp/page" || fail "app.js is not loaded after the shim"

bridge() {  # bridge COMMAND [TOKEN] -> "status body"
  "$curl" -sS --max-time 20 -o "$tmp/body" -w '%{http_code}' -X POST -H 'Content-Type: application/json' \
    ${2:+-H "X-OV-Token: $2"} --data '[]' "${address}bridge/$1"
  printf ' %s' "$(cat "$tmp/body")"
}
got=$(bridge platform "$token")
[ "$got" = '200 {"r":"windows"}' ] || fail "platform with the token: $got"
got=$(bridge version "$token")
case $got in '200 {"r":"'[0-9]*) ;; *) fail "version with the token: $got" ;; esac
got=$(bridge version)
[ "$got" = "403 forbidden" ] || fail "version without a token: $got"
got=$(bridge version 00000000000000000000000000000000)
[ "$got" = "403 forbidden" ] || fail "version with a wrong token: $got"
echo "headless orvane.exe served its page and bridge at $address"
