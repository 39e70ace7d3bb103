#!/usr/bin/env bash
# Paints assets/branding/living-library-hero.png, the picture behind the
# welcome guide: shelves of book spines in a dark room, lit warm from the
# right. The guide lays a dark shade over it, so it only needs to read as
# shapes and light. Needs ImageMagick; the spines come from a fixed seed, so
# a run gives the same picture. It is stored with 255 dithered colours
# (under 300 KB), which the shade hides.
set -euo pipefail
out=${1:-"$(dirname "$0")/../assets/branding/living-library-hero.png"}
W=1600 H=1000
RANDOM=1957
palette=('#3a2a1c' '#5b3a29' '#1f3a4d' '#2b4a3a' '#6b4f2a' '#4a2233' '#243056' '#7a5a30' '#36452c' '#51321f' '#2d2a4a' '#6e3b2f')
draw=()
shelf_tops=(120 380 640)
for top in "${shelf_tops[@]}"; do
  x=$((W * 28 / 100))
  while (( x < W - 20 )); do
    w=$((22 + RANDOM % 26)); h=$((150 + RANDOM % 70))
    c=${palette[$((RANDOM % ${#palette[@]}))]}
    y=$((top + 230 - h))
    draw+=(-fill "$c" -draw "rectangle $x,$y $((x + w - 2)),$((top + 229))")
    # A faint band across the spine, where a title would sit.
    band=$((y + h / 4))
    draw+=(-fill "#e7bd7233" -draw "rectangle $((x + 3)),$band $((x + w - 5)),$((band + 6))")
    x=$((x + w + RANDOM % 3))
    # Now and then a gap, or a book leaning on its neighbour.
    if (( RANDOM % 9 == 0 )); then x=$((x + 30 + RANDOM % 60)); fi
  done
  draw+=(-fill "#2a1d12" -draw "rectangle $((W * 26 / 100)),$((top + 230)) $W,$((top + 246))")
  draw+=(-fill "#00000066" -draw "rectangle $((W * 26 / 100)),$((top + 246)) $W,$((top + 262))")
done
convert -size ${W}x${H} gradient:'#101a30'-'#06080f' \
  "${draw[@]}" \
  \( -size 1500x1500 radial-gradient:'#e7bd7250'-'#e7bd7200' \) -geometry +650-420 -compose screen -composite \
  \( -size ${H}x${W} gradient:'#06080f00'-'#06080fff' -rotate 90 \) -geometry +0+0 -compose over -composite \
  -resize 1280x800 -dither FloydSteinberg -colors 255 -strip -define png:compression-level=9 "PNG8:$out"
echo "$out"
