#!/usr/bin/env bash
# The helper against the test world's AmneziaWG server (both ours), AmneziaWG's values on, all on
# loopback: curl through the helper's SOCKS5 port fetches a file by a test-world name from a web
# server on 127.0.0.1, a datagram goes to a UDP echo on 127.0.0.1 and back; a name outside the
# test world is "host unreachable"; clients beyond the helper's limit are refused. The server is
# kept under load, so the helper's handshakes go through a cookie round first.
#   helper_server.sh <ovawg> <ovawg_server>
set -euo pipefail
helper=$1 server=$2
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

read -r server_hex device_hex device_pub_hex web_port socks_port echo_port < <(python3 - <<'PY'
import socket
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives import serialization as s
def priv(k): return k.private_bytes(s.Encoding.Raw, s.PrivateFormat.Raw, s.NoEncryption()).hex()
def pub(k): return k.public_key().public_bytes(s.Encoding.Raw, s.PublicFormat.Raw).hex()
a, b = X25519PrivateKey.generate(), X25519PrivateKey.generate()
ports = []
for kind in (socket.SOCK_STREAM, socket.SOCK_STREAM, socket.SOCK_DGRAM):
    with socket.socket(socket.AF_INET, kind) as t:
        t.bind(("127.0.0.1", 0))
        ports.append(t.getsockname()[1])
print(priv(a), priv(b), pub(b), *ports)
PY
)

obf="4,40,70,52,87,1402553411,2287719650,3918237101,512388843"
"$server" --listen 127.0.0.1:0 --key "$server_hex" --obf "$obf" --device "$device_pub_hex" --load always \
  >"$work/server.out" &
pids+=($!)
for _ in $(seq 100); do grep -qs '^listening' "$work/server.out" && break; sleep 0.05; done
read -r _ port server_pub <"$work/server.out"

head -c 2000000 /dev/urandom >"$work/blob"
(cd "$work" && exec python3 -m http.server --bind 127.0.0.1 "$web_port" >/dev/null 2>&1) &
pids+=($!)
ECHO_PORT=$echo_port python3 - <<'PY' &
import os, socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", int(os.environ["ECHO_PORT"])))
while True:
    data, addr = s.recvfrom(2048)
    s.sendto(data[::-1], addr)
PY
pids+=($!)
(umask 077
 printf 'private_key=%s\njc=4\njmin=40\njmax=70\ns1=52\ns2=87\nh1=1402553411\nh2=2287719650\nh3=3918237101\nh4=512388843\npublic_key=%s\nendpoint=127.0.0.1:%s\npersistent_keepalive_interval=25\nallowed_ip=0.0.0.0/0\n' \
   "$device_hex" "$server_pub" "$port" >"$work/awg.uapi")
"$helper" -c "$work/awg.uapi" -a 10.66.7.9 -l "127.0.0.1:$socks_port" &
pids+=($!)
for _ in $(seq 100); do
  ss -tln | grep -q "127.0.0.1:$socks_port " && ss -tln | grep -q "127.0.0.1:$web_port " &&
    ss -uln | grep -q "127.0.0.1:$echo_port " && break
  sleep 0.05
done

curl -sS --max-time 30 --socks5-hostname "127.0.0.1:$socks_port" -o "$work/got" "http://web.orvane.test:$web_port/blob"
cmp "$work/blob" "$work/got"
if curl -sS --max-time 30 --socks5-hostname "127.0.0.1:$socks_port" "http://example.com:$web_port/" 2>"$work/err"; then
  echo "a name outside the test world was reached"; exit 1
fi
grep -q "example.com. (4)" "$work/err" || { cat "$work/err"; exit 1; }
SOCKS_PORT=$socks_port ECHO_PORT=$echo_port python3 - <<'PY'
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
name = b"echo.orvane.test"
ask = b"\x00\x00\x00\x03" + bytes([len(name)]) + name + struct.pack(">H", int(os.environ["ECHO_PORT"]))
data = None
for attempt in range(3):
    u.sendto(ask + b"datagram", relay)
    try:
        data, _ = u.recvfrom(2048)
        break
    except socket.timeout:
        pass
want = b"\x00\x00\x00\x01" + socket.inet_aton("10.66.0.1") + struct.pack(">H", int(os.environ["ECHO_PORT"])) + b"margatad"
sys.exit(0 if data == want else 1)
PY
# The tunnel carries IPv4 only: an IPv6 destination gets SOCKS5's "address type not supported".
SOCKS_PORT=$socks_port python3 - <<'PY'
import os, socket, sys
c = socket.create_connection(("127.0.0.1", int(os.environ["SOCKS_PORT"])), timeout=15)
c.sendall(b"\x05\x01\x00")
assert c.recv(2) == b"\x05\x00"
c.sendall(b"\x05\x01\x00\x04" + socket.inet_pton(socket.AF_INET6, "::1") + b"\x00\x50")
r = c.recv(10)
sys.exit(0 if r[:2] == b"\x05\x08" else "IPv6 destination answered %r" % r)
PY
# The helper serves a bounded number of clients: with every place taken by a client that has not
# spoken yet, the next is closed unanswered; once one leaves, a newcomer is served again.
SOCKS_PORT=$socks_port python3 - <<'PY'
import os, socket, sys, time
port = int(os.environ["SOCKS_PORT"])
held = [socket.create_connection(("127.0.0.1", port), timeout=5) for _ in range(256)]
extra = socket.create_connection(("127.0.0.1", port), timeout=5)
if extra.recv(16) != b"":
    sys.exit("a client beyond the limit was served")
held.pop().close()
for attempt in range(50):
    c = socket.create_connection(("127.0.0.1", port), timeout=5)
    c.sendall(b"\x05\x01\x00")
    try:
        if c.recv(2) == b"\x05\x00":
            sys.exit(0)
    except ConnectionResetError:
        pass
    c.close()
    time.sleep(0.05)
sys.exit("no place came free after a client left")
PY
echo "helper_server: $(stat -c %s "$work/got") bytes and a datagram through the obfuscated tunnel to loopback targets"
