#!/usr/bin/env bash
# Takes the picture of the desktop client's main window in the README
# (docs/main-window.png): the window as it stands once the real service has
# sent its settings, on a private X server with a window manager, taken by
# the window tests' own harness (imagemagick's import).  Needs no desktop.
#
# Usage: scripts/screenshot-main.sh [output.png]
# Environment: BUILD_DIR (default "build"), JOBS (default: all cores).
set -euo pipefail
cd "$(dirname "$0")/.."

OUT=${1:-docs/main-window.png}
BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-$(nproc)}

./scripts/install-deps.sh
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS" --target MainFrame_test QuodraSvc QuodraUI

SHOTS=$(mktemp -d)
trap 'rm -rf "$SHOTS"' EXIT
QUODRA_UI_SHOTS="$SHOTS" timeout -k 5 120 "$BUILD_DIR/bin/MainFrame_test" \
    --gtest_filter='MainFrameTest.RegisteredNodeGivesAShownWindowWithSplashAndItsMenusAfterTheSettingsReply'
mkdir -p "$(dirname "$OUT")"
cp "$SHOTS/main-window.png" "$OUT"
echo "Written: $OUT"
