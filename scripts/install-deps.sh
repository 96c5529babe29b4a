#!/usr/bin/env bash
# Installs every package needed to build and test Quodra, from Debian only.
# Does nothing (and needs no network) when all of them are present already.
set -euo pipefail

PACKAGES=(
    # toolchain
    g++ cmake ninja-build ccache pkg-config
    # libraries
    libboost-dev libboost-thread-dev libboost-filesystem-dev libboost-system-dev
    libboost-chrono-dev libboost-date-time-dev libboost-iostreams-dev
    libjansson-dev libcurl4-openssl-dev libproxy-dev libssl-dev
    libminizip-dev zlib1g-dev libtinyxml-dev libwxgtk3.2-dev
    # tests, fixtures and benchmarks
    libgtest-dev libgmock-dev python3 openssl curl xvfb xauth procps unzip
    # the desktop client's tests: a private X server, a window manager for
    # iconizing, a private session bus with a notification recorder, and
    # pictures of the windows (imagemagick's import)
    openbox dbus python3-dbus python3-gi imagemagick
)

missing=()
for p in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

echo "Installing: ${missing[*]}"
SUDO=
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
