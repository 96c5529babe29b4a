#!/usr/bin/env bash
# Takes the picture of the desktop client's configuration test window in the
# README (docs/config-test.png): the window at the end of a successful run
# against the real service and the stand-in delivery server, on a private X
# server, taken by the window tests' own harness (imagemagick's import).
# Needs no desktop.
#
# Usage: scripts/screenshot-config-test.sh [output.png]
# Environment: BUILD_DIR (default "build"), JOBS (default: all cores).
set -euo pipefail
cd "$(dirname "$0")/.."

OUT=${1:-docs/config-test.png}
BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-$(nproc)}

./scripts/install-deps.sh
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS" --target TestDlg_test QuodraSvc QuodraUI

SHOTS=$(mktemp -d)
trap 'rm -rf "$SHOTS"' EXIT
QUODRA_ROOT="$(realpath -m "$BUILD_DIR")/test-root" QUODRA_UI_SHOTS="$SHOTS" timeout -k 5 180 "$BUILD_DIR/bin/TestDlg_test" \
    --gtest_filter='TestDlgRealTest.AGoodConfigurationIsSuccessfulAndAFailingStepFailsIt'
mkdir -p "$(dirname "$OUT")"
cp "$SHOTS/config-test.png" "$OUT"
echo "Written: $OUT"
