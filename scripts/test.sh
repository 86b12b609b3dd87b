#!/bin/bash
# Runs every test on a fresh Debian 12 machine: installs what is needed,
# builds the normal tree and a ThreadSanitizer tree, and runs ctest in both.
# Needs root for the package install and for the tests that make network
# namespaces and TUN devices (those skip, with the reason, without root).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh
jobs=$(nproc)

bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
bash scripts/build.sh build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE=thread

status=0
echo "== tests under ThreadSanitizer"
(cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
   ctest -L "$(cat "$root/scripts/tsan-labels")" -j "$jobs" --output-on-failure --timeout 600) || status=1
echo "== all tests"
(cd build && ctest -j "$jobs" --output-on-failure --timeout 600) || status=1
exit $status
