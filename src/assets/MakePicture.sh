#!/usr/bin/env bash
# Draws the launcher's picture: glowing neon outlines of casino symbols on a
# dark blue and violet ground, 400x247, written as a baseline three-component
# JPEG. Needs ImageMagick's convert (Debian's imagemagick).
# Usage: MakePicture.sh [OUTPUT]   (default: LauncherPicture.jpg beside this script)
set -euo pipefail

out=${1:-"$(dirname "$0")/LauncherPicture.jpg"}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Each symbol: a stroke colour and its outline in ImageMagick draw primitives.
symbols=(
  # spade
  "#37e8ff|path 'M 52,38 C 30,62 18,74 18,88 C 18,102 34,110 48,100 L 42,120 L 62,120 L 56,100 C 70,110 86,102 86,88 C 86,74 74,62 52,38 Z'"
  # club
  "#7cff6b|circle 146,58 146,42 circle 130,84 130,68 circle 162,84 162,68 path 'M 146,84 L 138,118 L 154,118 Z'"
  # coin
  "#ffd23a|circle 246,76 246,38 circle 246,76 246,48 path 'M 258,62 C 252,54 234,54 234,66 C 234,78 258,74 258,88 C 258,100 238,100 232,92 M 246,52 L 246,100'"
  # cherry
  "#ff3f7a|circle 322,104 322,90 circle 352,98 352,84 path 'M 322,90 C 326,66 336,52 350,42 M 352,84 C 350,66 348,54 350,42 M 350,42 C 360,40 368,44 372,50'"
  # seven
  "#ff7a2e|path 'M 34,150 L 84,150 L 84,162 C 70,178 62,196 58,222 L 44,222 C 48,198 56,180 68,164 L 34,164 Z'"
  # gem
  "#c86bff|path 'M 148,150 L 196,150 L 214,170 L 172,222 L 130,170 Z M 130,170 L 214,170 M 148,150 L 160,170 L 172,222 L 184,170 L 196,150'"
  # die
  "#f4f4ff|roundrectangle 290,148 352,210 8,8 circle 304,162 304,157 circle 321,179 321,174 circle 338,196 338,191 circle 338,162 338,157 circle 304,196 304,191"
)

# Ground: a vertical blue-to-violet gradient with a soft violet glow on the right.
convert -size 400x247 gradient:'#07103a-#2a0850' \
  \( -size 400x247 radial-gradient:'#5a1a8a-#00000000' -geometry +120+0 \) -compose screen -composite \
  "$work/ground.png"

# Outlines on a transparent layer, thick for the glow and thin for the tube.
glow=(convert -size 400x247 xc:none -fill none -strokewidth 7)
tube=(convert -size 400x247 xc:none -fill none -strokewidth 2.5)
for symbol in "${symbols[@]}"; do
  colour=${symbol%%|*}
  primitives=${symbol#*|}
  glow+=(-stroke "$colour" -draw "$primitives")
  tube+=(-stroke "$colour" -draw "$primitives")
done
"${glow[@]}" -channel RGBA -blur 0x6 "$work/glow.png"
tube+=(\( +clone -channel RGBA -fill white -colorize 55 \) -compose over -composite)
"${tube[@]}" "$work/tube.png"

# A faint scan of stars for depth.
convert -size 400x247 xc:none -fill '#ffffff60' \
  -draw 'point 20,20 point 120,30 point 210,14 point 380,40 point 98,140 point 240,130 point 360,150 point 12,236 point 230,236 point 390,222' \
  "$work/stars.png"

convert "$work/ground.png" "$work/stars.png" -compose over -composite \
  "$work/glow.png" -compose screen -composite \
  "$work/glow.png" -compose screen -composite \
  "$work/tube.png" -compose over -composite \
  -alpha off -colorspace sRGB -type TrueColor -interlace none -sampling-factor 2x2 -quality 88 \
  "jpeg:$out"
