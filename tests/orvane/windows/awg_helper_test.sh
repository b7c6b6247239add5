#!/usr/bin/env bash
# The Windows helper under Wine against the test world's AmneziaWG server (the Linux
# ovawg_server), AmneziaWG's values on, all on loopback: Linux curl downloads a file by a
# test-world name through ovawg.exe's SOCKS5 port from a web server on 127.0.0.1, the bytes
# arrive whole, and the server counts the download's bytes as carried to the device. A second
# helper on the same SOCKS port must refuse to start (exclusive address use).
#   awg_helper_test.sh OVAWG_EXE WINE_RUN OVAWG_SERVER CURL
set -euo pipefail
exe=$1 wine_run=$2 server=$3 curl=$4
. "$(dirname "$0")/awg_world.sh"
awg_need_server "$server"
fail() { echo "FAIL: $*" >&2; cat "$work/helper.err" "$work/server.err" >&2 2>/dev/null || true; exit 1; }

read -r server_hex device_hex device_pub_hex web_port socks_port < <(python3 - <<'PY'
import socket
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives import serialization as s
def priv(k): return k.private_bytes(s.Encoding.Raw, s.PrivateFormat.Raw, s.NoEncryption()).hex()
def pub(k): return k.public_key().public_bytes(s.Encoding.Raw, s.PublicFormat.Raw).hex()
a, b = X25519PrivateKey.generate(), X25519PrivateKey.generate()
ports = []
for _ in range(2):
    with socket.socket() as t:
        t.bind(("127.0.0.1", 0))
        ports.append(t.getsockname()[1])
print(priv(a), priv(b), pub(b), *ports)
PY
)

obf="4,40,70,52,87,1402553411,2287719650,3918237101,512388843"
awg_start_server "$server" --listen 127.0.0.1:0 --key "$server_hex" --obf "$obf" --device "$device_pub_hex"

head -c 2000000 /dev/urandom >"$work/blob"
(cd "$work" && exec python3 -m http.server --bind 127.0.0.1 "$web_port" >/dev/null 2>&1) &
pids+=($!)
(umask 077
 printf 'private_key=%s\njc=4\njmin=40\njmax=70\ns1=52\ns2=87\nh1=1402553411\nh2=2287719650\nh3=3918237101\nh4=512388843\npublic_key=%s\nendpoint=127.0.0.1:%s\npersistent_keepalive_interval=25\nallowed_ip=0.0.0.0/0\n' \
   "$device_hex" "$server_pub" "$awg_port" >"$work/awg.uapi")
# Wine shows the Linux file system on drive Z:.
uapi="Z:$(echo "$work/awg.uapi" | tr / '\\')"
"$wine_run" "$exe" -c "$uapi" -a 10.66.7.9 -l "127.0.0.1:$socks_port" </dev/null >"$work/helper.out" 2>"$work/helper.err" &
helper=$!
pids+=($helper)
for _ in $(seq 600); do
  ss -tln | grep -q "127.0.0.1:$socks_port " && ss -tln | grep -q "127.0.0.1:$web_port " && break
  kill -0 "$helper" 2>/dev/null || fail "ovawg.exe ended before listening"
  sleep 0.1
done
ss -tln | grep -q "127.0.0.1:$socks_port " || fail "ovawg.exe never listened on $socks_port"

"$curl" -sS --max-time 60 --socks5-hostname "127.0.0.1:$socks_port" -o "$work/got" \
  "http://web.orvane.test:$web_port/blob" || fail "the download through ovawg.exe failed"
cmp -s "$work/blob" "$work/got" || fail "the download arrived changed"

awg_count
# The IP packets the server carried to the device hold the whole file (and their headers).
[ "$to_devices" -ge 2000000 ] || fail "the server carried $to_devices bytes to the device"
[ "$from_devices" -gt 0 ] && [ "$handshakes" -ge 1 ] || fail "count: $from_devices $handshakes"

# A second helper finds the SOCKS port taken and ends with an error instead of sharing it.
if timeout 60 "$wine_run" "$exe" -c "$uapi" -a 10.66.7.9 -l "127.0.0.1:$socks_port" </dev/null \
     >/dev/null 2>"$work/second.err"; then
  fail "a second ovawg.exe started on a taken port"
fi
grep -q "ovawg: listen:" "$work/second.err" || { cat "$work/second.err" >&2; fail "no listen error from the second helper"; }
echo "ovawg.exe carried $(stat -c %s "$work/got") bytes (server: $to_devices to the device, $handshakes handshake(s))"
