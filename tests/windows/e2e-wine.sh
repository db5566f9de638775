#!/usr/bin/env bash
# End to end on Windows terms: the Linux aus-server on 127.0.0.1 serves a
# small deployment (which carries the Windows game shell stand-in as
# bin/dEveve.exe); launcher.exe runs under Wine in the installation's bin/,
# brings the installation up to date and starts dEveve.exe, which records its
# command line. Then the single-instance run against a window titled "Game".
#
#   e2e-wine.sh LAUNCHER.EXE GAME-STAND-IN.EXE GAME-WINDOW.EXE TOKEN
#
# The server is $AUS_SERVER, by default the release preset's aus-server.
# Exits 77 (skipped) without one; prints "N passed, N failed".
set -uo pipefail

if [ $# -ne 4 ]; then
    echo "usage: $0 LAUNCHER.EXE GAME-STAND-IN.EXE GAME-WINDOW.EXE TOKEN" >&2
    exit 64
fi
launcher=$1 standIn=$2 gameWindow=$3 token=$4
here=$(cd "$(dirname "$0")" && pwd)
wine=$here/run-under-wine
server=${AUS_SERVER:-$here/../../build/release/server/aus-server}
if [ ! -x "$server" ]; then
    echo "e2e-wine: no aus-server at $server (build the release preset's aus-server)" >&2
    exit 77
fi

work=$(mktemp -d /tmp/aus-e2e-wine.XXXXXX)
serverPid=""
windowPid=""
cleanup() {
    [ -z "$serverPid" ] || kill "$serverPid" 2>/dev/null
    [ -z "$windowPid" ] || kill "$windowPid" 2>/dev/null
    wait 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

passed=0
failed=0
check() {
    local what=$1
    shift
    if "$@"; then
        echo "ok: $what"
        passed=$((passed + 1))
    else
        echo "FAILED: $what"
        failed=$((failed + 1))
    fi
}
same_file() { cmp -s "$1" "$2"; }
absent() { [ ! -e "$1" ]; }

# The deployment: nested folders, a file above the 2 MiB range size, an empty
# file, and the game shell stand-in.
deployment=$work/deployment
mkdir -p "$deployment/bin" "$deployment/data/maps"
printf 'version 2\r\n' >"$deployment/readme.txt"
head -c 5242881 /dev/urandom >"$deployment/data/big.pak"
: >"$deployment/data/maps/empty.map"
printf 'small' >"$deployment/data/maps/small.map"
cp "$standIn" "$deployment/bin/dEveve.exe"

# The installation: an outdated readme, an up-to-date map, the launcher and
# its settings in bin/.
install=$work/install
mkdir -p "$install/bin" "$install/data/maps"
printf 'version 1\r\n' >"$install/readme.txt"
printf 'small' >"$install/data/maps/small.map"
cp "$launcher" "$install/bin/launcher.exe"

"$server" --bind 127.0.0.1 --port 0 "$deployment" >"$work/server.out" 2>"$work/server.err" &
serverPid=$!
for _ in $(seq 600); do
    grep -q '^listening on ' "$work/server.out" 2>/dev/null && break
    sleep 0.1
done
port=$(sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' "$work/server.out" | head -n1)
if [ -z "$port" ]; then
    echo "e2e-wine: aus-server did not start:" >&2
    cat "$work/server.err" >&2
    exit 1
fi
printf '[AUS]\r\nhost=127.0.0.1\r\nport=%s\r\n' "$port" >"$install/bin/Settings.ini"

# The update run; Wine quotes the argument with blanks, so the tail holds
# quotes and a doubled blank.
(cd "$install/bin" && timeout 300 "$wine" launcher.exe -user tester 'two  words' >"$work/launcher.log" 2>&1)
code=$?
check "launcher.exe exits with 0 after an update (log: $(tail -n 3 "$work/launcher.log" | tr '\n' '|'))" \
    test "$code" -eq 0
for file in readme.txt data/big.pak data/maps/empty.map data/maps/small.map bin/dEveve.exe; do
    check "$file installed as deployed" same_file "$deployment/$file" "$install/$file"
done
check "the replaced readme.txt kept as readme.txt.\$\$\$" \
    grep -q 'version 1' "$install/readme.txt.\$\$\$"
check "no .upd file left" test -z "$(find "$install" -name '*.upd')"
check "Update.db written" test -s "$install/Update.db"
record=$install/bin/dEveve-command-line.txt
for _ in $(seq 300); do
    [ -e "$record" ] && break
    sleep 0.1
done
expected="--lg $token -user tester \"two  words\""
tail=$(sed -e 's/^"[^"]*" *//' -e 't' -e 's/^[^ ]* *//' "$record" 2>/dev/null)
check "dEveve.exe started with [$expected], got [$tail]" test "$tail" = "$expected"
check "dEveve.exe started in bin/" \
    grep -qi 'install\\bin$' "$install/bin/dEveve-working-directory.txt"

# Second start: nothing to do, the .$$$ file goes, the game shell starts again.
rm -f "$record"
(cd "$install/bin" && timeout 300 "$wine" launcher.exe >"$work/launcher2.log" 2>&1)
code=$?
check "launcher.exe exits with 0 when up to date" test "$code" -eq 0
check "the .\$\$\$ file deleted at the next start" absent "$install/readme.txt.\$\$\$"
for _ in $(seq 300); do
    [ -e "$record" ] && break
    sleep 0.1
done
tail=$(sed -e 's/^"[^"]*" *//' -e 't' -e 's/^[^ ]* *//' "$record" 2>/dev/null)
check "dEveve.exe started with the token and no tail, got [$tail]" test "$tail" = "--lg $token "

# Single instance: a window titled "Game" is minimised and restored, and the
# launcher ends with 1 without updating or starting anything.
rm -f "$record"
printf 'version 3\r\n' >"$deployment/readme.txt"
kill -HUP "$serverPid"
"$wine" "$gameWindow" Game 'Z:'"${work//\//\\}"'\game-window.txt' 120 >"$work/game-window.log" 2>&1 &
windowPid=$!
for _ in $(seq 600); do
    grep -q ready "$work/game-window.txt" 2>/dev/null && break
    sleep 0.1
done
check "the Game window is up" grep -q ready "$work/game-window.txt"
(cd "$install/bin" && timeout 300 "$wine" launcher.exe >"$work/launcher3.log" 2>&1)
code=$?
check "launcher.exe exits with 1 while the game runs" test "$code" -eq 1
wait "$windowPid"
windowPid=""
check "the Game window was minimised, then restored" \
    test "$(cat "$work/game-window.txt")" = "$(printf 'ready\nminimized\nrestored')"
check "no update while the game runs" grep -q 'version 2' "$install/readme.txt"
check "no game shell started while the game runs" absent "$record"

if [ "$failed" -ne 0 ]; then
    for log in launcher.log launcher2.log launcher3.log server.err game-window.log; do
        echo "--- $log"
        tail -n 30 "$work/$log" 2>/dev/null
    done
fi
echo "e2e-wine: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
