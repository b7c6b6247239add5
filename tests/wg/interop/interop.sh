#!/usr/bin/env bash
# Our tunnel against an independent WireGuard implementation (Debian's wireguard-go) inside a
# user + network + mount namespace of its own: nothing leaves that namespace's loopback.
#   interop.sh <wg_interop_peer>
#   interop.sh <wg_interop_peer> [<ovawg>]
# Exit 77 (skipped) when this machine gives no such namespace or no TUN device in it.
set -euo pipefail
driver=$1
helper=${2:-}

if [ -z "${WG_INTEROP_INSIDE:-}" ]; then
  for tool in wireguard-go wg ip ss unshare python3 curl; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is missing"; exit 77; }
  done
  unshare -rnm true 2>/dev/null || { echo "SKIP: no user + network namespaces here"; exit 77; }
  WG_INTEROP_INSIDE=1 exec unshare -rnm "$0" "$@"
fi

ip link set lo up
# wireguard-go keeps its control socket in /run/wireguard: a private /run for this namespace.
mount -t tmpfs tmpfs /run
if ! ip tuntap add dev probe0 mode tun 2>/dev/null; then
  echo "SKIP: no TUN device inside the namespace"
  exit 77
fi
ip tuntap del dev probe0 mode tun

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

export WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1
# One wireguard-go interface per direction: $1 name, $2 its address, $3 listen port.
start_wg() {
  wireguard-go -f "$1" >"$work/$1.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [ -S "/run/wireguard/$1.sock" ] && break; sleep 0.05; done
  (umask 077; wg genkey >"$work/$1.key")
  wg set "$1" private-key "$work/$1.key" listen-port "$3"
  ip addr add "$2/24" dev "$1"
  ip link set "$1" up
}

ours_a=$(wg genkey); ours_a_pub=$(echo "$ours_a" | wg pubkey)
ours_b=$(wg genkey); ours_b_pub=$(echo "$ours_b" | wg pubkey)

# 1. We initiate: ping wireguard-go's address (the kernel answers) and a UDP echo behind it.
start_wg wga 10.9.0.1 51820
wg set wga peer "$ours_a_pub" allowed-ips 10.9.0.2/32
python3 - <<'PY' &
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("10.9.0.1", 7777))
s.settimeout(25)
data, addr = s.recvfrom(2048)
s.sendto(data, addr)
PY
pids+=($!)
for _ in $(seq 100); do ss -uln | grep -q '10.9.0.1:7777' && break; sleep 0.05; done
"$driver" initiator "$ours_a" "$(wg show wga public-key)" 51820 10.9.0.2 10.9.0.1 7777
wg show wga latest-handshakes | grep -qv '	0$'

# 2. wireguard-go initiates: a datagram to our address makes it handshake with us; we echo it.
start_wg wgb 10.9.1.1 51822
wg set wgb peer "$ours_b_pub" allowed-ips 10.9.1.2/32 endpoint 127.0.0.1:51823
"$driver" responder "$ours_b" "$(wg show wgb public-key)" 51823 10.9.1.2 &
responder=$!
pids+=($responder)
for _ in $(seq 100); do ss -uln | grep -q '127.0.0.1:51823' && break; sleep 0.05; done
python3 - <<'PY'
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("10.9.1.1", 0))
s.settimeout(15)
s.sendto(b"echo me", ("10.9.1.2", 9))
data, addr = s.recvfrom(2048)
sys.exit(0 if data == b"echo me" and addr == ("10.9.1.2", 9) else 1)
PY
wait "$responder"
echo "interop: both directions passed"

# 3. The helper: SOCKS5 on loopback, TCP over its own stack and the tunnel to a web server behind
#    wireguard-go. Every AmneziaWG value at zero, which is plain WireGuard.
[ -n "$helper" ] || exit 0
hex() { echo "$1" | base64 -d | od -An -v -tx1 | tr -d ' \n'; }
start_wg wgc 10.9.2.1 51824
ours_c=$(wg genkey)
wg set wgc peer "$(echo "$ours_c" | wg pubkey)" allowed-ips 10.9.2.2/32
head -c 3000000 /dev/urandom >"$work/blob"
(cd "$work" && exec python3 -m http.server --bind 10.9.2.1 8080 >/dev/null 2>&1) &
pids+=($!)
# The resolver the helper asks inside the tunnel: "web.test" is the web server, nothing else is.
ip addr add 10.66.0.1/32 dev wgc
python3 - <<'PY' &
import socket, struct
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("10.66.0.1", 53))
s.settimeout(60)
while True:
    q, addr = s.recvfrom(512)
    end = q.index(b"\0", 12) + 5
    labels, i = [], 12
    while q[i]:
        labels.append(q[i + 1:i + 1 + q[i]].decode()); i += 1 + q[i]
    found = ".".join(labels) == "web.test"
    head = q[:2] + (b"\x81\x80" if found else b"\x81\x83") + b"\x00\x01" + (b"\x00\x01" if found else b"\x00\x00") + b"\x00\x00\x00\x00"
    answer = b"\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04" + socket.inet_aton("10.9.2.1") if found else b""
    s.sendto(head + q[12:end] + answer, addr)
PY
pids+=($!)
python3 - <<'PY' &
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("10.9.2.1", 7778))
s.settimeout(40)
while True:
    data, addr = s.recvfrom(2048)
    s.sendto(data[::-1], addr)
PY
pids+=($!)
(umask 077
 printf 'private_key=%s\njc=0\njmin=0\njmax=0\ns1=0\ns2=0\nh1=1\nh2=2\nh3=3\nh4=4\npublic_key=%s\nendpoint=127.0.0.1:51824\npersistent_keepalive_interval=25\nallowed_ip=0.0.0.0/0\n' \
   "$(hex "$ours_c")" "$(hex "$(wg show wgc public-key)")" >"$work/awg.uapi")
"$helper" -c "$work/awg.uapi" -a 10.9.2.2 -l 127.0.0.1:10818 &
pids+=($!)
for _ in $(seq 100); do
  ss -tln | grep -q '127.0.0.1:10818' && ss -tln | grep -q '10.9.2.1:8080' &&
    ss -uln | grep -q '10.9.2.1:7778' && break
  sleep 0.05
done
curl -sS --max-time 30 --socks5 127.0.0.1:10818 -o "$work/got" http://10.9.2.1:8080/blob
cmp "$work/blob" "$work/got"
echo "interop: the helper carried $(stat -c %s "$work/got") bytes"
# By name: resolved through the tunnel; a name the resolver does not know is "host unreachable".
rm -f "$work/got"
curl -sS --max-time 30 --socks5-hostname 127.0.0.1:10818 -o "$work/got" http://web.test:8080/blob
cmp "$work/blob" "$work/got"
if curl -sS --max-time 30 --socks5-hostname 127.0.0.1:10818 http://nowhere.test:8080/ 2>"$work/err"; then
  echo "an unknown name was reached"; exit 1
fi
grep -q "nowhere.test. (4)" "$work/err" || { cat "$work/err"; exit 1; }
echo "interop: names resolved inside the tunnel"
# Both directions at once over one connection: 4 MB to a TCP echo server behind wireguard-go.
python3 - <<'PY'
import os, socket, struct, threading, hashlib
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("10.9.2.1", 9000))
srv.listen(1)
def echo():
    conn, _ = srv.accept()
    while True:
        d = conn.recv(65536)
        if not d:
            break
        conn.sendall(d)
    conn.shutdown(socket.SHUT_WR)
threading.Thread(target=echo, daemon=True).start()
c = socket.create_connection(("127.0.0.1", 10818), timeout=30)
c.sendall(b"\x05\x01\x00")
assert c.recv(2) == b"\x05\x00"
c.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("10.9.2.1") + struct.pack(">H", 9000))
assert c.recv(10)[:2] == b"\x05\x00"
blob = os.urandom(4 * 1024 * 1024)
def send():
    c.sendall(blob)
    c.shutdown(socket.SHUT_WR)
threading.Thread(target=send).start()
got = bytearray()
while True:
    d = c.recv(65536)
    if not d:
        break
    got += d
assert hashlib.sha256(got).digest() == hashlib.sha256(blob).digest(), len(got)
PY
echo "interop: the helper echoed 4 MB in both directions at once"

# UDP ASSOCIATE through the helper: a datagram to the echo server behind wireguard-go and back.
python3 - <<'PY'
import socket, struct, sys
c = socket.create_connection(("127.0.0.1", 10818), timeout=15)
c.sendall(b"\x05\x01\x00")
assert c.recv(2) == b"\x05\x00"
c.sendall(b"\x05\x03\x00\x01" + bytes(4) + b"\x00\x00")
r = c.recv(10)
assert r[:2] == b"\x05\x00", r
relay = (socket.inet_ntoa(r[4:8]), struct.unpack(">H", r[8:10])[0])
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u.settimeout(5)
head = b"\x00\x00\x00\x01" + socket.inet_aton("10.9.2.1") + struct.pack(">H", 7778)
for attempt in range(3):
    u.sendto(head + b"datagram through the helper", relay)
    try:
        data, _ = u.recvfrom(2048)
        break
    except socket.timeout:
        continue
sys.exit(0 if data == head + b"datagram through the helper"[::-1] else 1)
PY
echo "interop: the helper carried a UDP datagram both ways"
