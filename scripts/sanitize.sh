#!/usr/bin/env bash
# Builds Quodra under a sanitizer in a folder of its own and runs every test
# there (extra arguments go to ctest, e.g. -L svc or -R Uploader):
#   scripts/sanitize.sh asan   AddressSanitizer + UndefinedBehaviorSanitizer
#                              (leaks included), in build-asan/
#   scripts/sanitize.sh tsan   ThreadSanitizer, in build-tsan/
# Any report fails the test that caused it: the test program's own ends it
# with an error; a started program's (the service, the client) lands in the
# test program's report folder, which fails it at its end
# (tests/shared/support/SanitizerReports.cpp).
set -euo pipefail
cd "$(dirname "$0")/.."

kind=${1:-}
case "$kind" in
    asan) sanitize=address ;;
    tsan) sanitize=thread ;;
    *) echo "usage: $0 asan|tsan [ctest arguments]" >&2; exit 2 ;;
esac
shift

./scripts/install-deps.sh

BUILD_DIR=${BUILD_DIR:-build-$kind}
JOBS=${JOBS:-$(nproc)}
SUPP=$PWD/scripts/sanitizers

# The runtimes read these in every program the tests start; the tests pass
# them on to children started with an environment of their own
# (tests/shared/support/SanitizerEnv.h).  Suppressions name third-party
# code only, each with its reason.
export ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:abort_on_error=0:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$SUPP/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="halt_on_error=0:exitcode=66:second_deadlock_stack=1:suppressions=$SUPP/tsan.supp:print_suppressions=0"

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUODRA_SANITIZE="$sanitize"
cmake --build "$BUILD_DIR" -j "$JOBS"
cd "$BUILD_DIR"
ctest --output-on-failure --timeout 600 -j "$JOBS" "$@"
