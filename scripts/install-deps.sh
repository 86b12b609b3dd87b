#!/bin/bash
# Installs every Debian package that building, running and testing need.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential g++ cmake ninja-build ccache pkg-config git file binutils
  # libraries
  libssl-dev openssl libboost-thread-dev libboost-date-time-dev
  libcurl4-openssl-dev libgtest-dev libgmock-dev libbenchmark-dev libslirp-dev libglib2.0-dev
  libfltk1.3-dev libpng-dev clang-14 libclang-rt-14-dev
  # test peers
  squid apache2-utils tinyproxy dnsmasq-base dnsutils iputils-ping iproute2
  python3 python3-scapy python3-requests tshark curl wget wrk nginx-light
  xvfb xauth fonts-dejavu-core chromium chromium-driver python3-selenium procps psmisc
  # phone application tests: xmllint checks the feeds, localedef makes a decimal-comma locale
  libxml2-utils locales
)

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
