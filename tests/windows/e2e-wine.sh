#!/usr/bin/env bash
# End to end on Windows terms: the Linux aus-server on 127.0.0.1 serves a
# small deployment (which carries the Windows game shell stand-in as
# bin/dEveve.exe); launcher.exe runs under Wine in the installation's bin/,
# brings the installation up to date and starts dEveve.exe, which records its
# command line. Then the single-instance run against a window titled "Game",
# updates while another program holds an installed file, and a file whose
# path is longer than 260 characters, and signed releases: a launcher that
# pins a key installs what that key signed and nothing a relay changed or
# another key signed. A large file changed by 4 KiB moves only its blocks, and
# a half-done download is resumed.
#
#   e2e-wine.sh LAUNCHER.EXE GAME-STAND-IN.EXE GAME-WINDOW.EXE HOLD-FILE.EXE TOKEN KEYED-LAUNCHER.EXE KEYS-DIR
#
# KEYED-LAUNCHER.EXE pins the public key of KEYS-DIR/test-release-a.pem. The
# server, the signing program and the relay are $AUS_SERVER, $AUS_RELEASE and
# $AUS_RELAY, by default the release preset's aus-server, aus-release and
# aus-test-relay. Exits 77 (skipped) without one; prints "N passed, N failed".
set -uo pipefail

if [ $# -ne 7 ]; then
    echo "usage: $0 LAUNCHER.EXE GAME-STAND-IN.EXE GAME-WINDOW.EXE HOLD-FILE.EXE TOKEN KEYED-LAUNCHER.EXE KEYS-DIR" >&2
    exit 64
fi
launcher=$1 standIn=$2 gameWindow=$3 holdFile=$4 token=$5 keyedLauncher=$6 keys=$7
here=$(cd "$(dirname "$0")" && pwd)
wine=$here/run-under-wine
releaseBuild=$here/../../build/release
server=${AUS_SERVER:-$releaseBuild/server/aus-server}
signer=${AUS_RELEASE:-$releaseBuild/tools/aus-release}
relay=${AUS_RELAY:-$releaseBuild/tests/support/aus-test-relay}
for program in "$server" "$signer" "$relay"; do
    if [ ! -x "$program" ]; then
        echo "e2e-wine: no $program (build the release preset's aus-server, aus-release and aus-test-relay)" >&2
        exit 77
    fi
done

work=$(mktemp -d /tmp/aus-e2e-wine.XXXXXX)
serverPid=""
windowPid=""
holdPid=""
relayPid=""
cleanup() {
    [ -z "$serverPid" ] || kill "$serverPid" 2>/dev/null
    [ -z "$relayPid" ] || kill "$relayPid" 2>/dev/null
    [ -z "$windowPid" ] || kill "$windowPid" 2>/dev/null
    [ -z "$holdPid" ] || kill "$holdPid" 2>/dev/null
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

# The path of a Linux file as Wine's programs see it.
winpath() { printf 'Z:%s' "${1//\//\\}"; }

# Publishes the deployment as it now is and waits for the server's new snapshot.
republish() {
    local before
    before=$(grep -c 'snapshot of' "$work/server.err")
    kill -HUP "$serverPid"
    for _ in $(seq 600); do
        [ "$(grep -c 'snapshot of' "$work/server.err")" -gt "$before" ] && return 0
        sleep 0.1
    done
    return 1
}

# hold FILE MILLISECONDS: another program holds the installed FILE open
# without delete sharing, from now until MILLISECONDS after its download
# appears.
hold() {
    rm -f "$work/held.ready"
    "$wine" "$holdFile" "$(winpath "$install/$1")" "$(winpath "$work/held.ready")" \
        "$(winpath "$install/$1.upd")" "$2" >"$work/hold.log" 2>&1 &
    holdPid=$!
    for _ in $(seq 600); do
        [ -e "$work/held.ready" ] && return 0
        sleep 0.1
    done
    return 1
}

game_started() {
    for _ in $(seq 300); do
        [ -e "$record" ] && return 0
        sleep 0.1
    done
    return 1
}

# Held for a moment: the install waits for the file and goes through.
rm -f "$record"
check "the server lists readme.txt version 3" republish
check "readme.txt held" hold readme.txt 1500
(cd "$install/bin" && timeout 300 "$wine" launcher.exe >"$work/launcher4.log" 2>&1)
code=$?
wait "$holdPid"
holdPid=""
check "launcher.exe exits with 0 after waiting for a held file" test "$code" -eq 0
check "the held file's rename was tried again" grep -q 'trying again' "$work/launcher4.log"
check "readme.txt installed once let go" grep -q 'version 3' "$install/readme.txt"
check "the game started after the update" game_started

# Held past the time the install waits: the install is undone, the previous
# version is whole, and the game starts on it after the message.
rm -f "$record"
printf 'version 4\r\n' >"$deployment/readme.txt"
printf 'small 4' >"$deployment/data/maps/small.map"
check "the server lists version 4" republish
check "readme.txt held" hold readme.txt 15000
(cd "$install/bin" && timeout 300 "$wine" launcher.exe >"$work/launcher5.log" 2>&1)
code=$?
check "launcher.exe exits with 0 after an undone install" test "$code" -eq 0
check "the install gave up on the held file" grep -q 'giving up' "$work/launcher5.log"
check "\"An error has occurred\" shown" grep -q 'Status: An error has occurred' "$work/launcher5.log"
check "readme.txt is still version 3" grep -q 'version 3' "$install/readme.txt"
check "small.map is still the previous one" test "$(cat "$install/data/maps/small.map")" = small
check "the new files are downloads again" test -e "$install/readme.txt.upd"
check "no install journal left" absent "$install/Install.journal"
check "the game started on the previous version" game_started
wait "$holdPid"
holdPid=""

# A file whose path is longer than the classic 260 characters.
rm -f "$record"
long=data
for part in first second third fourth fifth; do
    long=$long/$part-$(printf '%045d' 0)
done
long=$long/deep.dat
mkdir -p "$(dirname "$deployment/$long")"
printf 'deep down' >"$deployment/$long"
check "the long path has $(winpath "$install/$long" | wc -c) characters, above 260" \
    test "$(winpath "$install/$long" | wc -c)" -gt 260
check "the server lists the deep file" republish
(cd "$install/bin" && timeout 300 "$wine" launcher.exe >"$work/launcher6.log" 2>&1)
code=$?
check "launcher.exe exits with 0 after installing a long path" test "$code" -eq 0
check "the file with the long path installed" same_file "$deployment/$long" "$install/$long"
check "version 4 installed with it" grep -q 'version 4' "$install/readme.txt"
check "the game started after it" game_started

# Names outside ASCII, from a Linux server (UTF-8 on disk) to a terminal that
# reads names in code page 1252: the server writes them in that code page and
# leaves out the one it cannot hold.
kill "$serverPid" 2>/dev/null
wait "$serverPid" 2>/dev/null
names=$work/names-deployment
mkdir -p "$names/Grüße" "$names/bin"
printf 'caf\xc3\xa9' >"$names/café.txt"
printf 'strasse' >"$names/Grüße/straße.dat"
printf 'polish' >"$names/łódź.txt"
cp "$standIn" "$names/bin/dEveve.exe"
"$server" --bind 127.0.0.1 --port 0 --name-encoding cp1252 "$names" >"$work/names.out" 2>"$work/names.err" &
serverPid=$!
for _ in $(seq 600); do
    grep -q '^listening on ' "$work/names.out" 2>/dev/null && break
    sleep 0.1
done
port=$(sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' "$work/names.out" | head -n1)
namesInstall=$work/names-install
mkdir -p "$namesInstall/bin"
cp "$launcher" "$namesInstall/bin/launcher.exe"
printf '[AUS]\r\nhost=127.0.0.1\r\nport=%s\r\n' "$port" >"$namesInstall/bin/Settings.ini"
(cd "$namesInstall/bin" && LC_ALL=C.UTF-8 timeout 300 "$wine" launcher.exe >"$work/names1.log" 2>&1)
code=$?
check "launcher.exe exits with 0 after installing names outside ASCII" test "$code" -eq 0
check "the first run downloads" grep -q 'Downloading updates' "$work/names1.log"
check "café.txt installed under its name" same_file "$names/café.txt" "$namesInstall/café.txt"
check "Grüße/straße.dat installed under its name" \
    same_file "$names/Grüße/straße.dat" "$namesInstall/Grüße/straße.dat"
check "łódź.txt, outside code page 1252, not installed" absent "$namesInstall/łódź.txt"
check "the server says why łódź.txt is left out" \
    grep -q 'left out "łódź.txt": cannot be written in cp1252' "$work/names.err"
check "no file under a name the code page garbled" \
    test -z "$(find "$namesInstall" -name 'caf*' ! -name 'café.txt*')"
before=$(cd "$namesInstall" && find . -type f ! -name 'Update.db' ! -name 'dEveve-*' -printf '%p %T@\n' | sort)
(cd "$namesInstall/bin" && LC_ALL=C.UTF-8 timeout 300 "$wine" launcher.exe >"$work/names2.log" 2>&1)
code=$?
after=$(cd "$namesInstall" && find . -type f ! -name 'Update.db' ! -name 'dEveve-*' -printf '%p %T@\n' | sort)
check "the second run exits with 0" test "$code" -eq 0
check "the second run downloads nothing" test "$(grep -c 'Downloading updates' "$work/names2.log")" -eq 0
check "the second run changes no file" test "$before" = "$after"

# The port a program printed as "listening on ADDR:PORT" to FILE; empty when
# it did not within a minute.
port_of() {
    for _ in $(seq 600); do
        grep -q '^listening on ' "$1" 2>/dev/null && break
        sleep 0.1
    done
    sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' "$1" | head -n1
}

# Signed releases. The launcher that pins test key A installs release 1, which
# key A signed. Release 2 signed by key B, then release 2 signed by key A with
# a relay that lists readme.txt with the digest of other bytes (a file changed
# after signing), install nothing: the error is shown and the game starts on
# release 1. Without the relay, release 2 installs.
kill "$serverPid" 2>/dev/null
wait "$serverPid" 2>/dev/null
signed=$work/signed
mkdir -p "$signed/deployment/bin" "$signed/install/bin"
cp "$standIn" "$signed/deployment/bin/dEveve.exe"
printf 'release 1\r\n' >"$signed/deployment/readme.txt"
# sign KEY: signs the deployment as it now is, every file hashed afresh.
sign() {
    rm -f "$signed/deployment/Update.db"
    "$signer" sign --key "$keys/$1" "$signed/deployment" >>"$work/sign.log" 2>&1
}
check "release 1 signed with key A" sign test-release-a.pem
"$server" --bind 127.0.0.1 --port 0 "$signed/deployment" >"$work/signed-server.out" 2>>"$work/server.err" &
serverPid=$!
signedPort=$(port_of "$work/signed-server.out")
cp "$keyedLauncher" "$signed/install/bin/launcher.exe"
signed_settings() { printf '[AUS]\r\nhost=127.0.0.1\r\nport=%s\r\n' "$1" >"$signed/install/bin/Settings.ini"; }
signed_settings "$signedPort"
record=$signed/install/bin/dEveve-command-line.txt
no_download() { test -z "$(find "$signed/install" -name '*.upd')"; }

(cd "$signed/install/bin" && timeout 300 "$wine" launcher.exe >"$work/signed1.log" 2>&1)
code=$?
check "the keyed launcher exits with 0 after installing release 1" test "$code" -eq 0
check "release 1 installed" same_file "$signed/deployment/readme.txt" "$signed/install/readme.txt"
check "its game shell installed" same_file "$signed/deployment/bin/dEveve.exe" "$signed/install/bin/dEveve.exe"
check "release 1 recorded as Release.db" same_file "$signed/deployment/Release.sig" "$signed/install/Release.db"
check "the statement itself not installed" absent "$signed/install/Release.sig"
check "the game started on release 1" game_started

rm -f "$record"
printf 'release 2\r\n' >"$signed/deployment/readme.txt"
check "release 2 signed with key B" sign test-release-b.pem
check "the server lists release 2 signed with key B" republish
(cd "$signed/install/bin" && timeout 300 "$wine" launcher.exe >"$work/signed2.log" 2>&1)
code=$?
check "the keyed launcher exits with 0 after refusing key B" test "$code" -eq 0
check "the log says key B is not pinned" grep -q 'Release check failed: signed by key .*, which is not pinned' \
    "$work/signed2.log"
check "\"An error has occurred\" shown for key B" grep -q 'Status: An error has occurred' "$work/signed2.log"
check "readme.txt is still release 1 after key B" grep -q 'release 1' "$signed/install/readme.txt"
check "nothing downloaded from key B's release" no_download
check "the game started on release 1 after key B" game_started

rm -f "$record"
check "release 2 signed with key A" sign test-release-a.pem
check "the server lists release 2 signed with key A" republish
signedDigest=$(sha256sum "$signed/deployment/readme.txt" | cut -d' ' -f1)
forgedDigest=$(printf 'forged!!!\r\n' | sha256sum | cut -d' ' -f1)
"$relay" "$signedPort" "$signedDigest" "$forgedDigest" >"$work/relay.out" 2>"$work/relay.err" &
relayPid=$!
signed_settings "$(port_of "$work/relay.out")"
(cd "$signed/install/bin" && timeout 300 "$wine" launcher.exe >"$work/signed3.log" 2>&1)
code=$?
kill "$relayPid" 2>/dev/null
wait "$relayPid" 2>/dev/null
relayPid=""
check "the keyed launcher exits with 0 after refusing a changed file" test "$code" -eq 0
check "the log names the changed file" grep -q 'Release check failed: .*readme.txt: SHA-256 differs' \
    "$work/signed3.log"
check "\"An error has occurred\" shown for the changed file" grep -q 'Status: An error has occurred' "$work/signed3.log"
check "readme.txt is still release 1 after the relay" grep -q 'release 1' "$signed/install/readme.txt"
check "nothing downloaded through the relay" no_download
check "the game started on release 1 after the relay" game_started

rm -f "$record"
signed_settings "$signedPort"
(cd "$signed/install/bin" && timeout 300 "$wine" launcher.exe >"$work/signed4.log" 2>&1)
code=$?
check "the keyed launcher exits with 0 after installing release 2" test "$code" -eq 0
check "release 2 installed" same_file "$signed/deployment/readme.txt" "$signed/install/readme.txt"
check "release 2 recorded as Release.db" same_file "$signed/deployment/Release.sig" "$signed/install/Release.db"
check "the game started on release 2" game_started
kill "$serverPid" 2>/dev/null
wait "$serverPid" 2>/dev/null
serverPid=""

# Delta updates: 4 KiB overwritten in the middle of a large file moves only
# its blocks, and a download that an earlier run left half done is built on.
delta=$work/delta
deltaSize=8389000
deltaOverhead=$((deltaSize / 4096 * 16 + 16384))
mkdir -p "$delta/deployment/bin" "$delta/deployment/data" "$delta/install/bin" "$delta/install/data"
cp "$standIn" "$delta/deployment/bin/dEveve.exe"
cp "$standIn" "$delta/install/bin/dEveve.exe"
cp "$launcher" "$delta/install/bin/launcher.exe"
head -c "$deltaSize" /dev/urandom >"$delta/install/data/big.pak"
cp "$delta/install/data/big.pak" "$delta/deployment/data/big.pak"
head -c 4096 /dev/urandom | dd of="$delta/deployment/data/big.pak" bs=1 seek=4194404 conv=notrunc status=none
record=$delta/install/bin/dEveve-command-line.txt
# delta_run N: a fresh server on the deployment as it now is, one launcher run
# against it (log deltaN.log); the server's log is delta-serverN.err.
delta_run() {
    "$server" --bind 127.0.0.1 --port 0 "$delta/deployment" >"$work/delta-server$1.out" \
        2>"$work/delta-server$1.err" &
    serverPid=$!
    printf '[AUS]\r\nhost=127.0.0.1\r\nport=%s\r\n' "$(port_of "$work/delta-server$1.out")" \
        >"$delta/install/bin/Settings.ini"
    (cd "$delta/install/bin" && timeout 300 "$wine" launcher.exe >"$work/delta$1.log" 2>&1)
}
# sent_bytes N: every "bytes sent" of delta-serverN.err, once the sum stays put.
sent_bytes() {
    local last=-1 now=0
    for _ in $(seq 50); do
        now=$(grep -o '[0-9]* bytes sent' "$work/delta-server$1.err" | awk '{ sum += $1 } END { print sum + 0 }')
        [ "$now" = "$last" ] && [ "$now" -ne 0 ] && break
        last=$now
        sleep 0.2
    done
    echo "$now"
}
stop_server() {
    kill "$serverPid" 2>/dev/null
    wait "$serverPid" 2>/dev/null
    serverPid=""
}

delta_run 1
code=$?
check "launcher.exe exits with 0 after a delta update" test "$code" -eq 0
check "the changed big.pak installed as deployed" same_file "$delta/deployment/data/big.pak" "$delta/install/data/big.pak"
check "the game started after the delta update" game_started
sent=$(sent_bytes 1)
check "4 KiB overwritten moved only its blocks: $sent bytes sent" test "$sent" -le $((2 * 4096 + deltaOverhead))
stop_server

rm -f "$record"
head -c "$deltaSize" /dev/urandom >"$delta/deployment/data/big.pak"
head -c $((deltaSize / 2)) "$delta/deployment/data/big.pak" >"$delta/install/data/big.pak.upd"
delta_run 2
code=$?
check "launcher.exe exits with 0 after resuming a download" test "$code" -eq 0
check "the resumed big.pak installed as deployed" same_file "$delta/deployment/data/big.pak" "$delta/install/data/big.pak"
check "no .upd left after the resume" absent "$delta/install/data/big.pak.upd"
check "the game started after the resume" game_started
sent=$(sent_bytes 2)
check "the resume moved only the missing half: $sent bytes sent" \
    test "$sent" -le $((deltaSize - deltaSize / 2 + 4096 + deltaOverhead))
stop_server
rm -rf "$delta"

# More files above 2 MiB than the C runtime can have open streams (512): each
# target is open only while a job writes it, so all of them download. The
# deployment holds one file under many names.
many=$work/many
mkdir -p "$many/deployment/bin" "$many/install/bin"
cp "$standIn" "$many/deployment/bin/dEveve.exe"
head -c 2097153 /dev/urandom >"$many/large.bin"
for i in $(seq 1 520); do
    ln "$many/large.bin" "$many/deployment/large$i.bin"
done
cp "$launcher" "$many/install/bin/launcher.exe"
"$server" --bind 127.0.0.1 --port 0 "$many/deployment" >"$work/many-server.out" 2>"$work/many-server.err" &
manyServerPid=$!
for _ in $(seq 600); do
    grep -q '^listening on ' "$work/many-server.out" 2>/dev/null && break
    sleep 0.1
done
manyPort=$(sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' "$work/many-server.out" | head -n1)
printf '[AUS]\r\nhost=127.0.0.1\r\nport=%s\r\n' "$manyPort" >"$many/install/bin/Settings.ini"
(cd "$many/install/bin" && timeout 600 "$wine" launcher.exe >"$work/launcher-many.log" 2>&1)
code=$?
kill "$manyServerPid" 2>/dev/null
wait "$manyServerPid" 2>/dev/null
check "launcher.exe exits with 0 after 520 files above 2 MiB" test "$code" -eq 0
installed=0
for i in $(seq 1 520); do
    same_file "$many/large.bin" "$many/install/large$i.bin" && installed=$((installed + 1))
done
check "all 520 large files installed, got $installed" test "$installed" -eq 520
check "no error while downloading 520 large files" \
    bash -c "! grep -q 'An error has occurred' '$work/launcher-many.log'"
rm -rf "$many"

if [ "$failed" -ne 0 ]; then
    for log in launcher.log launcher2.log launcher3.log launcher4.log launcher5.log launcher6.log launcher-many.log \
        hold.log server.err game-window.log names1.log names2.log names.err sign.log signed1.log signed2.log \
        signed3.log signed4.log relay.err delta1.log delta2.log delta-server1.err delta-server2.err; do
        echo "--- $log"
        tail -n 30 "$work/$log" 2>/dev/null
    done
fi
echo "e2e-wine: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
