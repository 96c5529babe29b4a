#!/usr/bin/env bash
# Benchmarks of the upload service beside curl, cp + sync, a plain client of
# the stand-in server and the service's own lighter cases.  Makes a release
# build of QuodraSvc in its own folder (default build-release/), then runs
# bench/bench.py, which starts the stand-in delivery server on 127.0.0.1 and
# QuodraSvc under a temporary QUODRA_ROOT and prints one table of medians,
# ready to be pasted into the README.  Nothing is asserted.
#
# Usage: bench/run.sh [--quick] [--size-mib N] [--files N] [--runs N]
#                     [--pairs N] [--latency-runs N] [--backup-entries N] [--batch-files N]
#                     [--batch-runs N] [--idle-secs N] [--only 1,2,...] [--keep]
#   --quick   64 MiB, 100 items, 3 runs, 5 pairs, 30 latency probes, 10,000
#             backup entries, one batch of 1,000 items (about two minutes)
#   default   1 GiB, 1,000 items, 5 runs, 9 pairs, 100 latency probes,
#             100,000 backup entries, three batches of 10,000 items (about
#             fifteen minutes)
#   An option given with --quick overrides its quick value.
# Measures (--only): 1 large upload, 2 small items, 3 IPC file drop,
#   4 monitor latency, 5 idle, 6 small items beside a full backup folder,
#   7 one large batch and peak memory.
# Environment: BENCH_BUILD_DIR (default "build-release"), JOBS (default 4),
#              TMPDIR (where the temporary root goes; the large file, its
#              copies and the server's store need about 3 times its size,
#              the large batch about 1.5 GiB).
set -euo pipefail
cd "$(dirname "$0")/.."

case "${1:-}" in
    -h|--help) sed -n '2,23p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
esac

BUILD_DIR=${BENCH_BUILD_DIR:-build-release}
JOBS=${JOBS:-4}
for tool in curl cp sync openssl python3; do
    command -v "$tool" >/dev/null || { echo "bench: $tool is missing" >&2; exit 1; }
done

if [ ! -f "$BUILD_DIR/build.ninja" ]; then
    cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
fi
cmake --build "$BUILD_DIR" -j "$JOBS" --target QuodraSvc >/dev/null
exec python3 bench/bench.py --svc "$(pwd)/$BUILD_DIR/bin/QuodraSvc" "$@"
