#!/usr/bin/env bash
# The helper with AmneziaWG's values on, against our own responder on loopback (no namespace
# needed): a datagram goes through the helper's SOCKS5 UDP association and the obfuscated tunnel
# and comes back, and what the helper put on the wire before its first initiation matches the
# configuration (jc junk datagrams of jmin..jmax bytes, s1 bytes in front, h1 as its header).
#   helper_wire.sh <wg_interop_peer> <ovawg>
set -euo pipefail
driver=$1 helper=$2
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Two key pairs: hex for the helper's configuration, base64 for the responder.
read -r ours_hex ours_pub_b64 theirs_b64 theirs_pub_hex socks_port < <(python3 - <<'PY'
import base64, os, socket
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives import serialization as s
raw = (s.Encoding.Raw, s.PublicFormat.Raw)
a, b = X25519PrivateKey.generate(), X25519PrivateKey.generate()
priv = lambda k: k.private_bytes(s.Encoding.Raw, s.PrivateFormat.Raw, s.NoEncryption())
with socket.socket() as t:
    t.bind(("127.0.0.1", 0))
    port = t.getsockname()[1]
print(priv(a).hex(), base64.b64encode(a.public_key().public_bytes(*raw)).decode(),
      base64.b64encode(priv(b)).decode(), b.public_key().public_bytes(*raw).hex(), port)
PY
)

obf="4,40,70,52,87,1402553411,2287719650,3918237101,512388843"
"$driver" responder "$theirs_b64" "$ours_pub_b64" 0 10.66.0.1 "$obf" >"$work/responder.out" &
responder=$!
pids+=($responder)
for _ in $(seq 100); do grep -qs '^listening' "$work/responder.out" && break; sleep 0.05; done
port=$(awk '/^listening/ {print $2}' "$work/responder.out")

(umask 077
 printf 'private_key=%s\njc=4\njmin=40\njmax=70\ns1=52\ns2=87\nh1=1402553411\nh2=2287719650\nh3=3918237101\nh4=512388843\npublic_key=%s\nendpoint=127.0.0.1:%s\npersistent_keepalive_interval=25\nallowed_ip=0.0.0.0/0\n' \
   "$ours_hex" "$theirs_pub_hex" "$port" >"$work/awg.uapi")
"$helper" -c "$work/awg.uapi" -a 10.66.7.9 -l "127.0.0.1:$socks_port" &
pids+=($!)
for _ in $(seq 100); do ss -tln | grep -q "127.0.0.1:$socks_port " && break; sleep 0.05; done

SOCKS_PORT=$socks_port python3 - <<'PY'
import os, socket, struct, sys
c = socket.create_connection(("127.0.0.1", int(os.environ["SOCKS_PORT"])), timeout=15)
c.sendall(b"\x05\x01\x00")
assert c.recv(2) == b"\x05\x00"
c.sendall(b"\x05\x03\x00\x01" + bytes(6))
r = c.recv(10)
assert r[:2] == b"\x05\x00", r
relay = (socket.inet_ntoa(r[4:8]), struct.unpack(">H", r[8:10])[0])
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u.settimeout(5)
head = b"\x00\x00\x00\x01" + socket.inet_aton("10.66.0.1") + struct.pack(">H", 9)
data = None
for attempt in range(3):
    u.sendto(head + b"obfuscated both ways", relay)
    try:
        data, _ = u.recvfrom(2048)
        break
    except socket.timeout:
        pass
sys.exit(0 if data == head + b"obfuscated both ways" else 1)
PY
wait "$responder"
grep '^wire:' "$work/responder.out"
read -r junk smallest largest initiation header < <(sed -n 's/^wire: junk=\([0-9]*\) smallest=\([0-9]*\) largest=\([0-9]*\) initiation=\([0-9]*\) header=\([0-9]*\)$/\1 \2 \3 \4 \5/p' "$work/responder.out")
[ "$junk" = 4 ] && [ "$smallest" -ge 40 ] && [ "$largest" -le 70 ] &&
  [ "$initiation" = $((52 + 148)) ] && [ "$header" = 1402553411 ] || { echo "unexpected wire"; exit 1; }
echo "helper_wire: obfuscated tunnel carried the datagram; the wire matches the configuration"
