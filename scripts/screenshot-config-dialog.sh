#!/usr/bin/env bash
# Takes the picture of the desktop client's service configuration dialog in
# the README (docs/config-dialog.png): the dialog showing a scripted
# service's settings on its Actions page, on a private X server, taken by
# the window tests' own harness (imagemagick's import).  Needs no desktop.
#
# Usage: scripts/screenshot-config-dialog.sh [output.png]
# Environment: BUILD_DIR (default "build"), JOBS (default: all cores).
set -euo pipefail
cd "$(dirname "$0")/.."

OUT=${1:-docs/config-dialog.png}
BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-$(nproc)}

./scripts/install-deps.sh
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS" --target ConfigDlg_test QuodraUI

SHOTS=$(mktemp -d)
trap 'rm -rf "$SHOTS"' EXIT
QUODRA_ROOT="$(realpath -m "$BUILD_DIR")/test-root" QUODRA_UI_SHOTS="$SHOTS" timeout -k 5 180 "$BUILD_DIR/bin/ConfigDlg_test" \
    --gtest_filter='ConfigDlgTest.OpenShowsTheServicesSettingsAndState'
mkdir -p "$(dirname "$OUT")"
cp "$SHOTS/config-dialog.png" "$OUT"
echo "Written: $OUT"
