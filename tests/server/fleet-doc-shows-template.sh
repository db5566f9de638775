#!/usr/bin/env bash
# docs/fleet.md shows the HAProxy configuration the tests run, line for line.
set -euo pipefail
doc=$1
template=$2
shown=$(sed -n '/^    # HAProxy in front of aus-server/,/^    *server aus1 /p' "$doc" | sed 's/^    //')
if [ "$shown" != "$(cat "$template")" ]; then
  echo "docs/fleet.md no longer shows $template as it is:" >&2
  diff <(printf '%s\n' "$shown") "$template" >&2 || true
  exit 1
fi
