#!/bin/bash
# Runs every test on a fresh Debian 12 machine: installs what is needed,
# builds the normal tree, the sanitizer trees and the fuzzing tree, and
# runs ctest in each.
# Needs root for the package install and for the tests that make network
# namespaces and TUN devices (those skip, with the reason, without root).
# The sanitizer trees run only the labels listed in scripts/asan-labels and
# scripts/tsan-labels, without the tests labelled "long", so that the
# whole run stays well inside CI's time. Warnings are errors in the normal
# and sanitizer trees (a plain scripts/build.sh keeps them warnings, so
# that a newer compiler's new warnings do not stop the main job). A tree
# without the tests (build-notests, as README's "Installing" builds one)
# is built, installed into a fresh prefix and that installation tested.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
if (($#)); then
  header() { sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"; }
  [[ $1 == -h || $1 == --help ]] && { header; exit 0; }
  { echo "test.sh: unknown argument \"$1\" (test.sh takes none)"; header; } >&2
  exit 2
fi

bash scripts/install-deps.sh
jobs=$(nproc)
# ctest -L takes a regular expression: anchored, so that "tcp" does not
# also pick "tcp-stress".
labels() { echo "^($(grep -v '^#' "$root/scripts/$1" | paste -sd'|'))\$"; }

# A sanitizer tree builds only what its labels' tests run (tests-<label>).
sanitizer_tree() {
  local dir=$1 sanitizer=$2 list=$3 targets=()
  export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE="$sanitizer" -DQX_BUILD_TESTS=ON \
    -DWERROR=ON
  local known
  known=$(ninja -C "$dir" -t targets all)
  for label in $(grep -v '^#' "$root/scripts/$list"); do
    if grep -q "^tests-$label:" <<<"$known"; then
      targets+=("tests-$label")
    else
      echo "no tests carry the label $label" >&2
    fi
  done
  if ((${#targets[@]})); then cmake --build "$dir" -j "$jobs" --target "${targets[@]}"; fi
}

bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQX_BUILD_TESTS=ON -DWERROR=ON
sanitizer_tree build-asan address asan-labels
sanitizer_tree build-tsan thread tsan-labels

status=0
# The programs alone, as an installation builds them: no test helper may
# slip into a program's link (CMake refuses a link to a name that is no
# target, and only this tree lacks the tests' targets). The compiler cache
# of the tree above keeps the build short. The installation's test then
# sets a device up with it and logs in, as in the tree with the tests. The
# install runs under the most open umask; the test checks the modes it left.
echo "== the programs alone (-DQX_BUILD_TESTS=OFF): built, installed into a fresh prefix, tested"
prefix=$(mktemp -d)
trap 'rm -rf "$prefix" "$prefix.log"' EXIT
if bash scripts/build.sh build-notests -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQX_BUILD_TESTS=OFF -DWERROR=ON &&
   (umask 000 && cmake --install build-notests --prefix "$prefix") >"$prefix.log" 2>&1; then
  /usr/bin/python3 tests/mainjob/install_test.py build-notests "$prefix" || status=1
else
  [[ -s $prefix.log ]] && cat "$prefix.log"
  echo "the tree without the tests did not build or install" >&2
  status=1
fi

echo "== tests under AddressSanitizer: $(labels asan-labels)"
(cd build-asan && ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" \
   ctest -L "$(labels asan-labels)" -LE '^long$' -j "$jobs" --output-on-failure --timeout 600) || status=1
echo "== tests under ThreadSanitizer: $(labels tsan-labels)"
(cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
   ctest -L "$(labels tsan-labels)" -LE '^long$' -j "$jobs" --output-on-failure --timeout 600) || status=1
# Fuzzing: a clang tree of its own (-DFUZZ=ON) that builds only the fuzz
# targets and runs each for its bounded time; a crash, a leak, undefined
# behaviour or a broken invariant fails it.
echo "== fuzzing, each target for its bounded time"
export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
if cmake -S "$root" -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFUZZ=ON \
     -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 &&
   cmake --build build-fuzz -j "$jobs" --target tests-fuzz; then
  (cd build-fuzz && ctest -L '^fuzz$' -j "$jobs" --output-on-failure) || status=1
else
  status=1
fi

echo "== all tests"
(cd build && ctest -j "$jobs" --output-on-failure --timeout 600) || status=1
exit $status
