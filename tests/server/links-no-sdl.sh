#!/usr/bin/env bash
# Fails when the program named by $1 loads any SDL library: the server's
# libraries log through their own sink, never through SDL.
set -euo pipefail
program=$1
libraries=$(ldd "$program")
if grep -i 'libSDL' <<<"$libraries"; then
    echo "$program links SDL" >&2
    exit 1
fi
# A program that ldd cannot read would pass the check above for nothing.
grep -q 'libc\.so' <<<"$libraries"
