#!/usr/bin/env bash
# Takes the pictures of the desktop client in the README, each by the window
# test that shows the window in the state pictured, on a private X server,
# with the window tests' own harness (imagemagick's import).  Needs no
# desktop.
#   main-window    the main window once the real service sent its settings
#   config-dialog  the service configuration dialog on its Actions page
#   config-test    the configuration test window after a successful run
#                  against the real service and the stand-in delivery server
#
# Usage: scripts/screenshots.sh [picture ...]   (default: all three, into docs/)
# Environment: BUILD_DIR (default "build"), JOBS (default: all cores).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-$(nproc)}

# picture -> "test binary|test filter"
declare -A SHOT=(
    [main-window]="MainFrame_test|MainFrameTest.RegisteredNodeGivesAShownWindowWithSplashAndItsMenusAfterTheSettingsReply"
    [config-dialog]="ConfigDlg_test|ConfigDlgTest.OpenShowsTheServicesSettingsAndState"
    [config-test]="TestDlg_test|TestDlgRealTest.AGoodConfigurationIsSuccessfulAndAFailingStepFailsIt"
)
PICTURES=("$@")
[ ${#PICTURES[@]} -gt 0 ] || PICTURES=(main-window config-dialog config-test)

TARGETS=(QuodraSvc QuodraUI)
for p in "${PICTURES[@]}"; do
    [ -n "${SHOT[$p]:-}" ] || { echo "Unknown picture: $p (main-window, config-dialog, config-test)" >&2; exit 2; }
    TARGETS+=("${SHOT[$p]%%|*}")
done

./scripts/install-deps.sh
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS" --target "${TARGETS[@]}"

SHOTS=$(mktemp -d)
trap 'rm -rf "$SHOTS"' EXIT
mkdir -p docs
for p in "${PICTURES[@]}"; do
    test=${SHOT[$p]%%|*}
    filter=${SHOT[$p]#*|}
    QUODRA_ROOT="$(realpath -m "$BUILD_DIR")/test-root" QUODRA_UI_SHOTS="$SHOTS" \
        timeout -k 5 180 "$BUILD_DIR/bin/$test" --gtest_filter="$filter"
    cp "$SHOTS/$p.png" "docs/$p.png"
    echo "Written: docs/$p.png"
done
