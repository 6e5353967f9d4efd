#!/usr/bin/env bash
# Installs what is missing, builds Kestrum and runs the kestrum program.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUM_TESTS=OFF >/dev/null
cmake --build build --target kestrum
exec build/bin/kestrum
