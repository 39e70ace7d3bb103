#!/usr/bin/env bash
# Draws the application icon into assets/branding/app-icon/: the brand mark's
# three books on their shelf, gold on a dark tile so that it stands out on
# light and dark panels alike. veltrane.svg is the scalable icon and the
# source of every PNG from 32 px up; at 16 px its spines would blur into one
# another, so veltrane-16.svg redraws them on the pixel grid (the leaning book
# as steps, a gap above the shelf). Needs rsvg-convert (librsvg2-bin); a run
# gives the same files.
set -euo pipefail
out=${1:-"$(dirname "$0")/../assets/branding/app-icon"}
mkdir -p "$out"
gold='#e7bd72' band='#7b5a20' edge='#34486f'

cat >"$out/veltrane.svg" <<SVG
<svg xmlns="http://www.w3.org/2000/svg" width="128" height="128" viewBox="0 0 128 128">
  <defs>
    <linearGradient id="room" x1="0" y1="0" x2="0" y2="1">
      <stop offset="0" stop-color="#1b2b4d"/>
      <stop offset="1" stop-color="#080c18"/>
    </linearGradient>
    <radialGradient id="lamp" cx="0.78" cy="0.12" r="0.9">
      <stop offset="0" stop-color="$gold" stop-opacity="0.2"/>
      <stop offset="1" stop-color="$gold" stop-opacity="0"/>
    </radialGradient>
  </defs>
  <rect x="6" y="6" width="116" height="116" rx="26" fill="url(#room)"/>
  <rect x="6" y="6" width="116" height="116" rx="26" fill="url(#lamp)"/>
  <rect x="7" y="7" width="114" height="114" rx="25" fill="none" stroke="$edge" stroke-width="2"/>
  <g fill="$gold">
    <rect x="30" y="40" width="20" height="56" rx="4"/>
    <rect x="54" y="30" width="21" height="66" rx="4"/>
    <rect x="79" y="38" width="19" height="58" rx="4" transform="rotate(13 98 96)"/>
    <rect x="24" y="97" width="80" height="8" rx="4"/>
  </g>
  <g fill="$band">
    <rect x="30" y="50" width="20" height="5"/>
    <rect x="30" y="82" width="20" height="5"/>
    <rect x="54" y="41" width="21" height="5"/>
    <rect x="54" y="82" width="21" height="5"/>
    <rect x="79" y="48" width="19" height="5" transform="rotate(13 98 96)"/>
    <rect x="79" y="82" width="19" height="5" transform="rotate(13 98 96)"/>
  </g>
</svg>
SVG

cat >"$out/veltrane-16.svg" <<SVG
<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16" viewBox="0 0 16 16">
  <rect x="0" y="0" width="16" height="16" rx="3" fill="#142240"/>
  <rect x="0.5" y="0.5" width="15" height="15" rx="2.5" fill="none" stroke="$edge" stroke-width="1"/>
  <g fill="$gold">
    <rect x="2" y="5" width="3" height="7"/>
    <rect x="6" y="3" width="3" height="9"/>
    <path d="M10 9h3v3h-3zM11 6h3v3h-3zM12 3h3v3h-3z"/>
    <rect x="2" y="13" width="12" height="1"/>
  </g>
  <g fill="$band">
    <rect x="2" y="7" width="3" height="1"/>
    <rect x="6" y="5" width="3" height="1"/>
  </g>
</svg>
SVG

rsvg-convert -w 16 -h 16 "$out/veltrane-16.svg" -o "$out/veltrane-16.png"
for n in 32 48 64 128 256 512; do
  rsvg-convert -w "$n" -h "$n" "$out/veltrane.svg" -o "$out/veltrane-$n.png"
done
echo "$out"
