#!/usr/bin/env bash
# aus-server's footprint: resident memory with 1000 idle connections, and the
# time of a snapshot with a warm digest cache against a `find` stat walk of the
# same tree. Everything on 127.0.0.1, the tree on tmpfs.
#
#   bench/ServerIdleAndSnapshot.sh [BUILD_DIR] [FILES]   (default build/release, 20000)
set -euo pipefail

build=$(realpath "${1:-build/release}")
files=${2:-20000}
server_bin="$build/server/aus-server"
[ -x "$server_bin" ] || { echo "missing $server_bin" >&2; exit 1; }

work=$(mktemp -d /dev/shm/aus-server-bench.XXXXXX)
server_pid=
cleanup() {
  [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

tree="$work/deploy"
python3 - "$tree" "$files" <<'PY'
import os, sys
root, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    d = os.path.join(root, "dir%03d" % (i % 200), "sub%d" % (i % 7))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "file%05d.dat" % i), "wb") as f:
        f.write(os.urandom(1024 + (i * 7919) % 15360))
PY

start_server() {
  : > "$work/out"
  "$server_bin" --bind 127.0.0.1 --port 0 "$tree" > "$work/out" 2> "$work/log.$1" &
  server_pid=$!
  for _ in $(seq 600); do
    grep -q '^listening on' "$work/out" && return 0
    sleep 0.1
  done
  echo "aus-server did not come up" >&2; exit 1
}
stop_server() {
  kill -TERM "$server_pid"; wait "$server_pid" || true; server_pid=
}
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$server_pid/status"; }
took() { sed -n 's/.*snapshot of .*, took \([0-9.]*\) s$/\1/p' "$work/log.$1" | head -1; }

start_server cold
port=$(sed 's/.*://' "$work/out")
rss_before=$(rss_kb)
python3 - "$port" "$work/held" <<'PY' &
import socket, struct, sys, time
port = int(sys.argv[1])
hello = struct.pack("<IBB3I", 14, 0, 0, 2, 1, 1609211800)
held = []
for _ in range(1000):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(hello)
    held.append(s)
open(sys.argv[2], "w").close()
time.sleep(30)
PY
holder=$!
for _ in $(seq 300); do [ -e "$work/held" ] && break; sleep 0.1; done
sleep 1
rss_idle=$(rss_kb)
kill "$holder" 2>/dev/null || true
wait "$holder" 2>/dev/null || true
stop_server

start_server warm
stop_server

best_find=999
for _ in 1 2 3; do
  t0=$(date +%s.%N)
  find "$tree" -type f -printf '%s %T@\n' > /dev/null
  t1=$(date +%s.%N)
  best_find=$(awk -v a="$t0" -v b="$t1" -v best="$best_find" 'BEGIN { d = b - a; print (d < best) ? d : best }')
done

cold=$(took cold)
warm=$(took warm)
echo "files: $files"
echo "rss: ${rss_before} kB at start, ${rss_idle} kB with 1000 idle connections ($(( (rss_idle - rss_before) * 1024 / 1000 )) bytes each)"
echo "snapshot: cold (hashing) ${cold} s, warm cache ${warm} s; find stat walk ${best_find} s; warm / find = $(awk -v w="$warm" -v f="$best_find" 'BEGIN { printf "%.2f", w / f }')"
