#!/usr/bin/env bash
# Renders the PNG sizes of the application icon from its one source, org.brimwald.Brimwald.svg.
# Run after changing the SVG (needs rsvg-convert from librsvg2-bin) and commit the PNGs.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
for size in 16 32 48 128 256; do
  mkdir -p "hicolor/${size}x${size}/apps"
  rsvg-convert -w "$size" -h "$size" org.brimwald.Brimwald.svg -o "hicolor/${size}x${size}/apps/org.brimwald.Brimwald.png"
done
