#!/usr/bin/env bash
# One large file changed in place: the launcher holds an older copy, the
# deployment a new one with 4 KiB overwritten at a hundred places and 4 KiB
# inserted in the middle. Prints the launcher's wall time and peak memory,
# the bytes aus-server sent, and the server's peak memory. Everything lies on
# tmpfs; /usr/bin/time gives the launcher's peak.
#
#   bench/DeltaLargeFile.sh [BUILD_DIR] [MIB] [LAUNCHER]   # default build/release, 1024
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
mib=${2:-1024}
launcher=$(realpath "${3:-$build/src/launcher/launcher.exe}")
server=$(realpath "$build/server/aus-server")
for program in "$launcher" "$server" /usr/bin/time; do
    [ -x "$program" ] || { echo "missing $program (build the release preset; scripts/install-deps time)" >&2; exit 1; }
done

work=$(mktemp -d /dev/shm/aus-delta.XXXXXX)
serverPid=""
cleanup() {
    [ -z "$serverPid" ] || kill "$serverPid" 2>/dev/null
    wait 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/deployment/bin" "$work/install/bin"
cp /bin/true "$work/deployment/bin/dEveve.exe"
cp /bin/true "$work/install/bin/dEveve.exe"
head -c $((mib * 1024 * 1024)) /dev/urandom >"$work/install/big.bin"
python3 - "$work/install/big.bin" "$work/deployment/big.bin" <<'PY'
import os, sys
old, new = sys.argv[1], sys.argv[2]
data = bytearray(open(old, "rb").read())
step = len(data) // 100
for i in range(100):
    at = i * step + 1234
    data[at:at + 4096] = os.urandom(4096)
middle = len(data) // 2 + 77
data[middle:middle] = os.urandom(4096)
open(new, "wb").write(data)
PY
# Older than any cache written below, as a copied release is.
touch -d '-1 hour' "$work/install/big.bin" "$work/deployment/big.bin"

"$server" --bind 127.0.0.1 --port 0 "$work/deployment" >"$work/server.out" 2>"$work/server.err" &
serverPid=$!
for _ in $(seq 1200); do
    grep -q '^listening on ' "$work/server.out" 2>/dev/null && break
    sleep 0.1
done
port=$(sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' "$work/server.out" | head -n1)
printf '[AUS]\nhost=127.0.0.1\nport=%s\n' "$port" >"$work/install/bin/Settings.ini"
start=$(date +%s.%N)
(cd "$work/install/bin" && SDL_VIDEODRIVER=dummy DISPLAY='' \
    /usr/bin/time -f '%M' -o "$work/peak" "$launcher" >"$work/launcher.log" 2>&1)
end=$(date +%s.%N)
if ! cmp -s "$work/install/big.bin" "$work/deployment/big.bin"; then
    echo "the launcher did not install the new file:" >&2
    tail -n 20 "$work/launcher.log" >&2
    exit 1
fi
serverPeak=$(awk '/^VmHWM/ {print $2}' "/proc/$serverPid/status")
kill "$serverPid"
wait "$serverPid" 2>/dev/null || true
serverPid=""
sent=$(sed -n 's/.* \([0-9]*\) bytes sent, .*/\1/p' "$work/server.err" | awk '{s += $1} END {print s + 0}')
echo "file: $mib MiB, 101 changes of 4 KiB"
echo "launcher: $(echo "$end - $start" | bc) s, peak memory $(($(cat "$work/peak") / 1024)) MiB"
echo "aus-server: $sent bytes sent, peak memory $((serverPeak / 1024)) MiB"
