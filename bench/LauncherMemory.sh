#!/usr/bin/env bash
# Peak memory of the launcher installing a tree of many small files (and a
# few files above 2 MiB) from aus-server on 127.0.0.1: once with 1,000 files
# and once with 16,000, so that the cost per entry shows apart from the cost
# per connection. Everything lies on tmpfs; /usr/bin/time gives the peak.
# The server's peak (its VmHWM, read before it stops) is shown the same way.
#
#   bench/LauncherMemory.sh [BUILD_DIR]      # default build/release
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
launcher=$(realpath "$build/src/launcher/launcher.exe")
server=$(realpath "$build/server/aus-server")
for program in "$launcher" "$server" /usr/bin/time; do
    [ -x "$program" ] || { echo "missing $program (build the release preset; scripts/install-deps time)" >&2; exit 1; }
done

work=$(mktemp -d /dev/shm/aus-memory.XXXXXX)
serverPid=""
cleanup() {
    [ -z "$serverPid" ] || kill "$serverPid" 2>/dev/null
    wait 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

# Prints the peak resident sets in KiB of the launcher and of the server for
# a tree of $1 small files.
measure() {
    local files=$1 dir=$work/$1
    mkdir -p "$dir/deployment/bin" "$dir/install/bin"
    cp /bin/true "$dir/deployment/bin/dEveve.exe"
    head -c 1024 /dev/urandom >"$dir/small"
    for i in $(seq 0 $((files - 1))); do
        mkdir -p "$dir/deployment/set$((i / 500))"
        ln "$dir/small" "$dir/deployment/set$((i / 500))/file$i.dat"
    done
    for i in 1 2 3; do
        head -c $((5 * 1024 * 1024 + i)) /dev/urandom >"$dir/deployment/large$i.bin"
    done
    "$server" --bind 127.0.0.1 --port 0 "$dir/deployment" >"$dir/server.out" 2>"$dir/server.err" &
    serverPid=$!
    for _ in $(seq 600); do
        grep -q '^listening on ' "$dir/server.out" 2>/dev/null && break
        sleep 0.1
    done
    local port
    port=$(sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' "$dir/server.out" | head -n1)
    printf '[AUS]\nhost=127.0.0.1\nport=%s\n' "$port" >"$dir/install/bin/Settings.ini"
    (cd "$dir/install/bin" && SDL_VIDEODRIVER=dummy DISPLAY='' \
        /usr/bin/time -f '%M' -o "$dir/peak" "$launcher" >"$dir/launcher.log" 2>&1)
    if grep -q 'An error has occurred' "$dir/launcher.log" || [ ! -e "$dir/install/large3.bin" ]; then
        echo "the run with $files files failed:" >&2
        tail -n 20 "$dir/launcher.log" >&2
        exit 1
    fi
    local serverPeak
    serverPeak=$(awk '/^VmHWM/ {print $2}' "/proc/$serverPid/status")
    kill "$serverPid"
    wait "$serverPid" 2>/dev/null || true
    serverPid=""
    echo "$(cat "$dir/peak") $serverPeak"
    rm -rf "$dir"
}

read -r small smallServer <<<"$(measure 1000)"
read -r large largeServer <<<"$(measure 16000)"
echo "launcher peak memory, 1000 files:  $((small / 1024)) MiB"
echo "launcher peak memory, 16000 files: $((large / 1024)) MiB"
echo "launcher per entry: $(( (large - small) * 1024 / 15000 )) bytes"
echo "aus-server peak memory, 1000 files:  $((smallServer / 1024)) MiB"
echo "aus-server peak memory, 16000 files: $((largeServer / 1024)) MiB"
echo "aus-server per entry: $(( (largeServer - smallServer) * 1024 / 15000 )) bytes"
