#!/usr/bin/env bash
# Installs what is missing, builds Kestrum and runs the kestrum program once:
# it starts up with a fresh settings folder, quits in order and says where its log is.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUM_TESTS=OFF >/dev/null
cmake --build build --target kestrum
settings="$(mktemp -d "${TMPDIR:-/tmp}/kestrum-settings.XXXXXX")"
status=0
build/bin/kestrum --settings "$settings" --quit-after-start || status=$?
echo "debug log: $settings/debug.log"
exit "$status"
