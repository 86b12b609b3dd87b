#!/bin/bash
# Installs the Debian packages the project needs, by name:
#   scripts/install-deps.sh        what running and testing need (the default)
#   scripts/install-deps.sh run    what building and running the programs need
# Safe to run again: only what is missing is installed.
set -euo pipefail

RUN_PACKAGES=(
  # toolchain
  build-essential g++ cmake ninja-build ccache pkg-config binutils
  # libraries
  libssl-dev openssl libboost-thread-dev libboost-date-time-dev
  libcurl4-openssl-dev libslirp-dev libglib2.0-dev libfltk1.3-dev libpng-dev
  # the order of names in lists (Unicode collation)
  libicu-dev
  # the window's texts ("2.2β" needs a Greek letter)
  fonts-dejavu-core
  # the run script: processes, ports, the run folder's lock
  procps iproute2 util-linux
  # the service names of the SDK's look-ups (/etc/services)
  netbase
)
TEST_PACKAGES=(
  git file
  libgtest-dev libgmock-dev libbenchmark-dev clang-14 libclang-rt-14-dev
  # test peers
  squid apache2-utils tinyproxy dnsmasq-base dnsutils iputils-ping
  python3 python3-scapy python3-requests tshark curl wget wrk nginx-light
  xvfb xauth chromium chromium-driver python3-selenium psmisc
  # the window tests' mouse and keyboard through the X server (XTEST)
  libxtst-dev
  # benchmarks (tools/bench): references to compare with, and profiles
  socat openssh-server openssh-client linux-perf
  # phone application tests: xmllint checks the feeds, localedef makes a decimal-comma locale
  libxml2-utils locales
)

case ${1:-all} in
  run) PACKAGES=("${RUN_PACKAGES[@]}") ;;
  all) PACKAGES=("${RUN_PACKAGES[@]}" "${TEST_PACKAGES[@]}") ;;
  -h | --help)
    sed -n '2,5s/^# \{0,1\}//p' "$0"
    exit 0
    ;;
  *)
    echo "install-deps.sh: unknown package set $1 (run or all)" >&2
    sed -n '2,5s/^# \{0,1\}//p' "$0" >&2
    exit 2
    ;;
esac

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # tshark asks whether non-root users may capture; answer it up front.
  echo "wireshark-common wireshark-common/install-setuid boolean false" | debconf-set-selections
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
