#!/usr/bin/env bash
# Installs what is missing, builds Kestrum and shows a real backup and restore: a
# generated sample folder is backed up into a file storage set from a run document,
# restored into a new folder from another, and the two folders are compared.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUM_TESTS=OFF >/dev/null
cmake --build build --target kestrum treegen treecmp

work="$(mktemp -d "${TMPDIR:-/tmp}/kestrum-run.XXXXXX")"
mkdir -p "$work/set"
build/bin/treegen --sample "$work/sample"
cat >"$work/seed.txt" <<EOF
set name = Sample
set file = $work/set/Sample.kbf
source folder = $work/sample
backup name = Back up sample
restore name = Restore sample
restore folder = $work/restored
documents = $work/documents
EOF
kestrum=(build/bin/kestrum --settings "$work/settings")
"${kestrum[@]}" --seed "$work/seed.txt"
"${kestrum[@]}" --run "$work/documents/Back up sample.krun"
"${kestrum[@]}" --run "$work/documents/Restore sample.krun"

# The archive keeps times to a tenth of a microsecond; reading the sample moves its
# access times.
status=0
build/bin/treecmp "$work/sample" "$work/restored/Sample" --time-step 100 --ignore atime || status=$?
iconv -f UTF-16LE -t UTF-8 "$work/settings/run.log" >"$work/run-log.txt" || true
echo "storage set:     $work/set/Sample.kbf"
echo "run log:         $work/settings/run.log (as UTF-8 text: $work/run-log.txt)"
echo "restored folder: $work/restored/Sample"
[ "$status" -eq 0 ] && echo "the restored folder matches the sample" || echo "the restored folder differs from the sample"
exit "$status"
