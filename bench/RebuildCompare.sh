#!/usr/bin/env bash
# Compares a cold file-list rebuild with sha256sum and with two parallel
# `openssl dgst -sha256`, and a load of the unchanged tree with a `find` stat
# walk, on one data tree. Usage: bench/RebuildCompare.sh DIR [BUILD_DIR]
# BUILD_DIR defaults to build/release and needs -DAUS_BUILD_BENCHMARKS=ON.
# Drops the page cache before each cold run when it may (root), else says so.
set -euo pipefail

dir=$(realpath "$1")
build=${2:-build/release}
tool=$build/bench/bench_rebuild_load
[ -x "$tool" ] || { echo "no $tool: build target bench_rebuild_load" >&2; exit 1; }

cold() {
  sync
  if echo 3 > /proc/sys/vm/drop_caches 2>/dev/null; then
    echo "(page cache dropped)"
  else
    echo "(page cache NOT dropped: warm figures)"
  fi
}

now() { date +%s.%N; }
elapsed() { echo "$2 - $1" | bc -l; }

rm -f "$dir/Update.db"
files=$(find "$dir" -type f | wc -l)
bytes=$(du -sb "$dir" | cut -f1)
echo "tree: $dir, $files files, $((bytes / 1048576)) MiB, $(nproc) cores"

cold
start=$(now); find "$dir" -type f -print0 | xargs -0 sha256sum > /dev/null; end=$(now)
sha=$(elapsed "$start" "$end")
echo "sha256sum:                 $sha s"

cold
start=$(now); find "$dir" -type f -print0 | xargs -0 -P 2 -n 64 openssl dgst -sha256 > /dev/null; end=$(now)
ossl=$(elapsed "$start" "$end")
echo "2 x openssl dgst -sha256:  $ossl s"

cold
/usr/bin/time -v -o /tmp/rebuild-time.$$ "$tool" "$dir" rebuild | tee /tmp/rebuild-out.$$
rebuild=$(awk '{for (i = 1; i < NF; ++i) if ($(i + 1) == "s,") print $i}' /tmp/rebuild-out.$$)
rm -f /tmp/rebuild-out.$$
peak=$(awk -F': ' '/Maximum resident/ {print $2}' /tmp/rebuild-time.$$)
wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' /tmp/rebuild-time.$$)
rm -f /tmp/rebuild-time.$$
echo "rebuild wall $wall, peak memory $((peak / 1024)) MiB"

# Warm, fastest of three: both walk the same cached metadata.
walk=1000
for run in 1 2 3; do
  start=$(now); find "$dir" -type f -printf '%s %T@\n' > /dev/null; end=$(now)
  t=$(elapsed "$start" "$end")
  walk=$(echo "if ($t < $walk) $t else $walk" | bc -l)
done
echo "find stat walk:            $walk s"
"$tool" "$dir" load > /tmp/load-out.$$
cat /tmp/load-out.$$
load=$(awk '{for (i = 1; i < NF; ++i) if ($(i + 1) == "s,") print $i}' /tmp/load-out.$$)
rm -f /tmp/load-out.$$
rm -f "$dir/Update.db"

ratio() { printf '%.2f' "$(echo "$1 / $2" | bc -l)"; }
echo "rebuild / sha256sum:       $(ratio "$rebuild" "$sha")  (goal < 1)"
echo "rebuild / 2 x openssl:     $(ratio "$rebuild" "$ossl")  (goal < 1)"
echo "load / find walk:          $(ratio "$load" "$walk")  (goal <= 1.5)"
echo "rebuild peak memory:       $((peak / 1024)) MiB  (goal < 32)"
