#!/usr/bin/env bash
# The AmneziaWG path of the real orvane.exe under Wine (its test mode, --awgtest): it writes the
# helper it carries (ovawg.exe) into its data folder, starts it against the test world's
# AmneziaWG server (the Linux ovawg_server with the dev build's fixed key, on 127.0.0.66), and
# its three probes go through the core, the helper and the tunnel to an HTTPS server on loopback
# (openssl s_server, its certificate as the dev build's extra CA), reached by a test-world name.
# While the mode holds, the helper runs and its pid file names it; after the hold, the helper is
# gone and so is its pid file.
#   awg_mode_test.sh ORVANE_EXE WINE_RUN OVAWG_SERVER OVAWG_EXE
set -euo pipefail
exe=$1 wine_run=$2 server=$3 ovawg=$4
. "$(dirname "$0")/awg_world.sh"
awg_need_server "$server"
fail() { echo "FAIL: $*" >&2; cat "$work/out.txt" "$work/orvane.err" "$work/server.err" >&2 2>/dev/null || true; exit 1; }
win() { echo "Z:$(echo "$1" | tr / '\\')"; }

# The dev build's server key and obfuscation values (tools/devstack/awg_server.h).
key=fd60fa95cd9fc6a54a5047a508e27391762ecc0914c8913bcbb31c0a73bf210f
obf="4,40,70,52,87,1402553411,2287719650,3918237101,512388843"
awg_start_server "$server" --listen 127.0.0.66:0 --key "$key" --obf "$obf"

web_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=web.orvane.test \
  -addext subjectAltName=DNS:web.orvane.test -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
openssl s_server -quiet -www -accept "127.0.0.1:$web_port" -cert "$work/cert.pem" -key "$work/key.pem" \
  </dev/null >/dev/null 2>&1 &
pids+=($!)

web="web.orvane.test:$web_port"
mkdir -p "$work/appdata" "$work/local"
# Wine gives a program its own profile folders whatever the Unix environment says: cmd sets the
# test's before starting the program (and ends with its status).
ORVANE_DEV_AWG_PORT=$awg_port ORVANE_DEV_EXTRA_CA_FILE=$(win "$work/cert.pem") \
ORVANE_DEV_CHECK_HOSTS="$web,$web,$web,$web" ORVANE_DEV_TRACE_HOST=$web ORVANE_DEV_IP_ECHO_HOST=$web \
  "$wine_run" cmd /c "set APPDATA=$(win "$work/appdata")&& set LOCALAPPDATA=$(win "$work/local")&& $(win "$(realpath "$exe")") --awgtest 0f3c6a2e-8a4b-4c1d-9e2f-3a4b5c6d7e8f $(win "$work/out.txt")" \
  </dev/null >/dev/null 2>"$work/orvane.err" &
orvane=$!
pids+=($orvane)

data="$work/appdata/Orvane"
# The probes are written before the 45 s hold begins.
for _ in $(seq 900); do
  grep -qs '^probe 3:' "$work/out.txt" && break
  grep -qs 'error' "$work/out.txt" && fail "the test mode failed"
  kill -0 "$orvane" 2>/dev/null || fail "orvane.exe ended before its probes"
  sleep 0.1
done
for i in 1 2 3; do
  grep -q "^probe $i: ok=true " "$work/out.txt" || fail "probe $i did not pass"
done
cmp -s "$data/ovawg.exe" "$ovawg" || fail "the data folder's ovawg.exe is not the helper the build made"
helper_pid=$(cat "$data/ovawg.pid" 2>/dev/null) || fail "no pid file while the helper runs"
ss -tln | grep -q '127.0.0.1:10818 ' || fail "the helper does not listen on 10818"
awg_count
[ "$handshakes" -ge 1 ] && [ "$from_devices" -gt 0 ] && [ "$to_devices" -gt 0 ] ||
  fail "the server carried nothing: $from_devices $to_devices $handshakes"

status=0
wait "$orvane" || status=$?
[ "$status" = 0 ] || fail "orvane.exe --awgtest ended with $status"
[ ! -e "$data/ovawg.pid" ] || fail "the pid file outlived the helper"
for _ in $(seq 50); do ss -tln | grep -q '127.0.0.1:10818 ' || break; sleep 0.1; done
ss -tln | grep -q '127.0.0.1:10818 ' && fail "the helper still listens after the test mode ended"
echo "orvane.exe --awgtest: three probes through ovawg.exe (Windows pid $helper_pid), server: $to_devices bytes to the device"
