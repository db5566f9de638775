#!/usr/bin/env bash
# Downloads the same deployments from aus-server with the launcher's download
# manager (bench_download) and from nginx with five parallel curl processes,
# all on 127.0.0.1, targets on tmpfs, page cache warm. Prints MB/s and the ratio.
#
#   bench/DownloadCompare.sh [BUILD_DIR]   (built with -DAUS_BUILD_BENCHMARKS=ON)
#
# Data sets: one 1 GiB file; 3000 files of 1 to 64 KiB in 30 directories.
set -euo pipefail

build=$(realpath "${1:-build/release}")
server_bin="$build/server/aus-server"
tool="$build/bench/bench_download"
for program in "$server_bin" "$tool" "$(command -v nginx || echo /usr/sbin/nginx)" "$(command -v curl)"; do
  [ -x "$program" ] || { echo "missing $program" >&2; exit 1; }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

work=$(mktemp -d /dev/shm/aus-download-bench.XXXXXX)
# nginx workers drop to an unprivileged user.
chmod 755 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

now() { date +%s.%N; }

make_sets() {
  mkdir -p "$work/big" "$work/small"
  head -c $((1024 * 1024 * 1024)) /dev/urandom > "$work/big/game.pak"
  python3 - "$work/small" <<'PY'
import os, random, sys
root = sys.argv[1]
rng = random.Random(7)
for i in range(3000):
    d = os.path.join(root, "dir%02d" % (i % 30))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "file%04d.dat" % i), "wb") as f:
        f.write(os.urandom(rng.randint(1024, 65536)))
PY
}

# Starts aus-server on a set and prints its port.
start_server() {
  local set=$1
  "$server_bin" --bind 127.0.0.1 --port 0 --threads 2 "$work/$set" > "$work/server-$set.out" 2> "$work/server-$set.log" &
  pids+=($!)
  for _ in $(seq 1 600); do
    if grep -q "listening on" "$work/server-$set.out" 2>/dev/null; then
      sed -n 's/.*listening on .*:\([0-9]*\)$/\1/p' "$work/server-$set.out" | head -1
      return
    fi
    sleep 0.1
  done
  echo "aus-server did not start" >&2
  exit 1
}

start_nginx() {
  mkdir -p "$work/nginx"
  cat > "$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes 2;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 256; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server { listen 127.0.0.1:$1; root $work; }
}
CONF
  "$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
  pids+=($!)
  for _ in $(seq 1 100); do
    curl -s -o /dev/null "http://127.0.0.1:$1/" && return
    sleep 0.1
  done
  echo "nginx did not start" >&2
  exit 1
}

# Five curl processes, the files dealt out round-robin (the big file in five ranges).
run_curl() {
  local set=$1 port=$2 out="$work/curl-$set"
  rm -rf "$out"; mkdir -p "$out"
  local files
  mapfile -t files < <(cd "$work" && find "$set" -type f ! -name Update.db | sort)
  for k in 0 1 2 3 4; do : > "$work/curl-$k.cfg"; done
  if [ "${#files[@]}" -eq 1 ]; then
    local size part
    size=$(stat -c %s "$work/${files[0]}")
    part=$(( (size + 4) / 5 ))
    for k in 0 1 2 3 4; do
      local first=$((k * part)) last=$(((k + 1) * part - 1))
      [ "$last" -lt "$size" ] || last=$((size - 1))
      printf 'url = "http://127.0.0.1:%s/%s"\nrange = %s-%s\noutput = "%s/part%s"\n' \
        "$port" "${files[0]}" "$first" "$last" "$out" "$k" >> "$work/curl-$k.cfg"
    done
  else
    local i=0
    for f in "${files[@]}"; do
      printf 'url = "http://127.0.0.1:%s/%s"\noutput = "%s/%s"\n' "$port" "$f" "$out" "$f" >> "$work/curl-$((i % 5)).cfg"
      i=$((i + 1))
    done
  fi
  local start end
  start=$(now)
  local curls=()
  for k in 0 1 2 3 4; do
    curl -s --create-dirs -K "$work/curl-$k.cfg" &
    curls+=($!)
  done
  wait "${curls[@]}"
  end=$(now)
  echo "$start $end"
}

make_sets
http_port=$((20000 + RANDOM % 20000))
start_nginx "$http_port"

printf '%-7s %12s %10s %10s %10s %14s %12s\n' set bytes aus-s aus-MB/s curl-MB/s aus/curl-speed aus-peak-MB
for set in big small; do
  port=$(start_server "$set")
  cat $(find "$work/$set" -type f) > /dev/null
  bytes=$(find "$work/$set" -type f ! -name Update.db -printf '%s\n' | awk '{s += $1} END {print s}')

  target="$work/aus-$set"
  rm -rf "$target"; mkdir -p "$target"
  start=$(now)
  line=$("$tool" 127.0.0.1 "$port" "$target")
  end=$(now)
  aus_seconds=$(echo "$end - $start" | bc -l)
  peak=$(echo "$line" | sed -n 's/.*peak-rss-MB \([0-9.]*\).*/\1/p')
  got=$(find "$target" -type f -printf '%s\n' | awk '{s += $1} END {print s}')
  [ "$got" = "$bytes" ] || { echo "aus download of $set: $got bytes of $bytes" >&2; exit 1; }
  rm -rf "$target"

  read -r cstart cend < <(run_curl "$set" "$http_port")
  curl_seconds=$(echo "$cend - $cstart" | bc -l)
  got=$(find "$work/curl-$set" -type f -printf '%s\n' | awk '{s += $1} END {print s}')
  [ "$got" = "$bytes" ] || { echo "curl download of $set: $got bytes of $bytes" >&2; exit 1; }
  rm -rf "$work/curl-$set"

  printf '%-7s %12s %10.3f %10.1f %10.1f %14.2f %12s\n' "$set" "$bytes" "$aus_seconds" \
    "$(echo "$bytes / 1000000 / $aus_seconds" | bc -l)" "$(echo "$bytes / 1000000 / $curl_seconds" | bc -l)" \
    "$(echo "$curl_seconds / $aus_seconds" | bc -l)" "$peak"
done
