#!/usr/bin/env bash
# Renders packaging/kestrova.svg into the PNG sizes of the window icon
# (src/ui/icons/), which the program carries as a Qt resource: Qt reads
# PNG without a plugin, SVG only with the qt6-svg one. Run after changing
# the SVG; needs gdk-pixbuf-thumbnailer with the librsvg loader.
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
for size in 16 24 32 48 64 128 256; do
  gdk-pixbuf-thumbnailer -s "$size" "$repo/packaging/kestrova.svg" "$repo/src/ui/icons/kestrova-$size.png"
done
