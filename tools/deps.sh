#!/usr/bin/env bash
# Installs the Debian packages the build needs, when any is missing.
set -euo pipefail
pkgs=(g++ cmake ninja-build libgtest-dev libgmock-dev ccache ncompress pkg-config libxxhash-dev rsync linux-libc-dev tgt libiscsi-dev iproute2 libssl-dev libcairo2-dev libpango1.0-dev fonts-dejavu-core libxkbcommon-x11-dev xvfb xdotool)
# The clipboard shared with another X client, and the printed PDFs checked.
pkgs+=(xclip poppler-utils)
# pango-view, the text drawing the list benchmark races.
pkgs+=(pango1.0-tools)
missing=()
for p in "${pkgs[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
"${sudo_cmd[@]}" apt-get update -q
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q "${missing[@]}"
