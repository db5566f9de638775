#!/usr/bin/env bash
# Packs the server's .deb from a build tree, checks its control data, installs
# it with dpkg into an empty root (a fresh admin directory, maintainer scripts
# run outside a chroot with DPKG_ROOT set), runs the installed programs, and
# purges it again.
#
#   install-test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source=$2

work=$(mktemp -d "${TMPDIR:-/tmp}/aus-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
# dpkg insists on root for owners and modes; fakeroot stands in where CI is not root.
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(fakeroot)

echo "== pack"
cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log" >&2
  exit 1
}
debs=("$work"/out/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "FAIL: expected one .deb, got ${debs[*]}" >&2; exit 1; }
deb=${debs[0]}
echo "$deb"

echo "== control data"
[ "$(dpkg-deb -f "$deb" Package)" = aus-server ] || fail "package name"
depends=$(dpkg-deb -f "$deb" Depends)
for library in libc6 libssl3 libboost-program-options1.74.0 libboost-filesystem1.74.0; do
  grep -q "$library" <<<"$depends" || fail "Depends lacks $library: $depends"
done
mkdir "$work/control"
dpkg-deb -e "$deb" "$work/control"
[ "$(cat "$work/control/conffiles")" = /etc/aus-server/aus-server.conf ] || fail "conffiles: $(cat "$work/control/conffiles")"
for script in postinst prerm postrm; do
  [ -x "$work/control/$script" ] || fail "$script missing or not executable"
  sh -n "$work/control/$script" || fail "$script is not valid sh"
done

echo "== contents"
dpkg-deb -c "$deb" >"$work/contents"
for path in ./usr/bin/aus-server ./usr/bin/aus-release ./lib/systemd/system/aus-server.service \
  ./etc/aus-server/aus-server.conf ./usr/lib/sysusers.d/aus-server.conf \
  ./usr/share/man/man8/aus-server.8.gz ./usr/share/man/man1/aus-release.1.gz; do
  grep -q " $path\$" "$work/contents" || fail "$path is not in the package"
done
awk '$2 != "root/root" {print}' "$work/contents" | grep . && fail "files not owned by root"

echo "== install into an empty root"
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers" "$root/var/log"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
# --force-depends: the empty root holds none of the libraries the package
# depends on. --log: dpkg would otherwise append to this system's own log.
dpkg_root=("${as_root[@]}" dpkg --root="$root" --log="$root/var/log/dpkg.log" --force-script-chrootless --force-depends --force-not-root)
"${dpkg_root[@]}" -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -i"; }
dpkg-query --root="$root" -W -f='${db:Status-Status}' aus-server | grep -qx installed || fail "not installed"
if command -v systemd-sysusers >/dev/null; then
  grep -q '^aus-server:' "$root/etc/passwd" || fail "postinst created no aus-server user"
fi
for binary in "$root/usr/bin/aus-server" "$root/usr/bin/aus-release"; do
  readelf -S "$binary" | grep -q '\.debug_info' && fail "$binary ships its debug information"
done

echo "== the installed programs"
server="$root/usr/bin/aus-server"
"$server" --help >"$work/help" || fail "aus-server --help"
grep -q '^Usage: aus-server' "$work/help" || fail "aus-server --help prints no usage"
"$root/usr/bin/aus-release" --help >>"$work/help" || fail "aus-release --help"
# Every option the programs name is in their manual pages.
zcat "$root/usr/share/man/man8/aus-server.8.gz" "$root/usr/share/man/man1/aus-release.1.gz" >"$work/man"
for option in $(grep -o -- '--[a-z][a-z-]*' "$work/help" | sort -u); do
  grep -qF -- "${option//-/\\-}" "$work/man" || fail "the manual pages do not document $option"
done

deployment="$work/deployment"
mkdir -p "$deployment/data"
printf 'game' >"$deployment/game.bin"
printf 'level' >"$deployment/data/level1.dat"
"$server" --check "$deployment" >"$work/check" 2>&1 || { cat "$work/check" >&2; fail "--check on a clean deployment"; }
grep -q ': 2 files, 9 bytes served, 0 left out' "$work/check" || fail "--check: $(cat "$work/check")"
# The shipped configuration, pointed at the sample: the service's own start line.
sed "s|^deployment = .*|deployment = $deployment|" "$root/etc/aus-server/aus-server.conf" >"$work/aus-server.conf"
"$server" --check --config "$work/aus-server.conf" >"$work/check" 2>&1 || { cat "$work/check" >&2; fail "--check --config"; }
grep -q "^$deployment: 2 files" "$work/check" || fail "--check --config: $(cat "$work/check")"
printf 'x' >"$deployment/data/COM1.log"
if "$server" --check "$deployment" >"$work/check" 2>&1; then fail "--check passed a device name"; fi
grep -q 'COM1.log' "$work/check" || fail "--check does not name COM1.log: $(cat "$work/check")"

unit="$root/lib/systemd/system/aus-server.service"
grep -qx 'ExecStart=/usr/bin/aus-server --config /etc/aus-server/aus-server.conf' "$unit" || fail "ExecStart"
grep -qx 'ExecReload=/bin/kill -HUP $MAINPID' "$unit" || fail "ExecReload"
grep -qx 'User=aus-server' "$unit" || fail "User"
if command -v systemd-analyze >/dev/null; then
  # Against this system's own units, with the installed program in ExecStart;
  # an unknown or misspelt setting is only a warning, so any output fails.
  mkdir "$work/unit"
  sed "s|/usr/bin/aus-server|$server|" "$unit" >"$work/unit/aus-server.service"
  systemd-analyze verify --man=no "$work/unit/aus-server.service" >"$work/verify" 2>&1 || fail "systemd-analyze verify"
  [ ! -s "$work/verify" ] || fail "systemd-analyze verify: $(cat "$work/verify")"
else
  echo "systemd-analyze is not here: the unit is not verified"
fi

echo "== purge"
"${dpkg_root[@]}" --purge aus-server >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg --purge"; }
for path in usr/bin/aus-server usr/bin/aus-release etc/aus-server/aus-server.conf lib/systemd/system/aus-server.service; do
  [ ! -e "$root/$path" ] || fail "$path is left after the purge"
done

[ "$failures" -eq 0 ] || { echo "$failures failures" >&2; exit 1; }
echo "package: all checks passed"
