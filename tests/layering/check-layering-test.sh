#!/usr/bin/env bash
# scripts/check-layering against a small tree of its own: an include and a link
# that go upward are named with file and line, the same tree without them
# passes, and a graph with a cycle is refused.
set -euo pipefail
checker=$1
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/docs" "$tree/src/low/sub" "$tree/src/high" "$tree/server"

graph() {
    { echo '```layering'; printf '%s\n' "$@"; echo '```'; } >"$tree/docs/architecture.md"
}
expect() { # expected status, then texts the output must hold
    local want=$1 status=0 output
    shift
    output=$("$checker" "$tree" 2>&1) || status=$?
    if [[ $status -ne $want ]]; then
        echo "status $status, expected $want; output:"; echo "$output"; exit 1
    fi
    for text in "$@"; do
        if ! grep -qF -- "$text" <<<"$output"; then
            echo "missing: $text; output:"; echo "$output"; exit 1
        fi
    done
}

graph 'src/low:' 'src/high: src/low' 'server: src/high'
echo '#pragma once' >"$tree/src/high/High.hpp"
printf '#pragma once\n#include "low/Low.hpp"\n' >"$tree/src/high/Uses.hpp"
echo '#pragma once' >"$tree/src/low/Low.hpp"
printf '#include "low/Low.hpp"\n\n#include "high/High.hpp"\n' >"$tree/src/low/sub/Deep.cpp"
printf '#include "high/Uses.hpp"\n#include "low/Low.hpp"\n' >"$tree/server/main.cpp"
printf 'aus_library(aus_low\n  SOURCES sub/Deep.cpp\n  PUBLIC_LIBS aus_high)\n' >"$tree/src/low/CMakeLists.txt"
printf 'aus_library(aus_high SOURCES Uses.hpp PUBLIC_LIBS aus_low aus_boost_defaults)\n' >"$tree/src/high/CMakeLists.txt"
expect 1 'src/low/sub/Deep.cpp:3: includes "high/High.hpp" from src/high, which src/low may not use' \
    'src/low/CMakeLists.txt:1: aus_low links aus_high of src/high, which src/low may not use'
output=$("$checker" "$tree" 2>&1 || true)
if grep -q 'server/main.cpp\|Uses.hpp\|Deep.cpp:1' <<<"$output"; then
    echo "a use the graph allows was reported"; exit 1
fi

printf '#include "../Low.hpp"\n' >"$tree/src/low/sub/Deep.cpp"
printf 'aus_library(aus_low SOURCES sub/Deep.cpp)\n' >"$tree/src/low/CMakeLists.txt"
expect 0 'every include and link goes downward'

printf '#include "low/Missing.hpp"\n' >"$tree/src/low/sub/Deep.cpp"
expect 1 'src/low/sub/Deep.cpp:1: includes "low/Missing.hpp", which is no file of the project'
printf '#include "../Low.hpp"\n' >"$tree/src/low/sub/Deep.cpp"

mkdir -p "$tree/src/stray"
echo '#pragma once' >"$tree/src/stray/Stray.hpp"
expect 1 'src/stray/Stray.hpp: its folder is not in the graph'
rm -r "$tree/src/stray"

graph 'src/low: src/high' 'src/high: src/low' 'server: src/high'
expect 2 'the graph has a cycle'
graph 'src/low: src/nowhere' 'src/high: src/low' 'server: src/high'
expect 2 'src/low uses src/nowhere, which the graph does not list'
echo "check-layering: every case behaved"
