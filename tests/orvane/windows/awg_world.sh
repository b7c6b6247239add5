# What the two AmneziaWG tests under Wine share, sourced by each: a work folder and the processes
# started into it, ended on exit; the test world's AmneziaWG server (the Linux ovawg_server) with
# its standard input held open on fd 7 for the "count" question.
#   awg_need_server SERVER                  fails unless the Linux tree built the server
#   awg_start_server SERVER ARGS...         sets awg_port and server_pub
#   awg_count                               sets from_devices, to_devices, handshakes
# Each test defines fail() after sourcing (it knows which logs to show).
work=$(mktemp -d)
pids=()
awg_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  exec 7>&- 2>/dev/null || true
  rm -rf "$work"
}
trap awg_cleanup EXIT

awg_need_server() {
  [ -x "$1" ] || { echo "FAIL: no $1: the Linux tree (scripts/build test) runs the server" >&2; exit 1; }
}

awg_start_server() {
  local server=$1
  shift
  mkfifo "$work/server.in"
  "$server" "$@" <"$work/server.in" >"$work/server.out" 2>"$work/server.err" &
  pids+=($!)
  exec 7>"$work/server.in"
  for _ in $(seq 100); do grep -qs '^listening' "$work/server.out" && break; sleep 0.05; done
  read -r _ awg_port server_pub <"$work/server.out" || fail "the server did not start"
}

awg_count() {
  echo count >&7
  for _ in $(seq 50); do grep -qs '^count' "$work/server.out" && break; sleep 0.1; done
  read -r _ from_devices to_devices handshakes _ < <(grep '^count' "$work/server.out")
}
