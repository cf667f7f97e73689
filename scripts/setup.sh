#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need.
# Idempotent: packages already present are left alone, nothing prompts.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config clang-format ccache
  # libraries of the system
  zlib1g-dev libpugixml-dev libsdbus-c++-dev libsystemd-dev tzdata
  # tests and figures
  libgtest-dev libgmock-dev googletest libbenchmark-dev dbus-daemon systemd strace
  openssh-server openssh-client
  # test-only references for the crypto cross-checks
  libgcrypt20-dev nettle-dev libssl-dev openssl libengine-gost-openssl
  # test-only reference client and server of the directory protocol
  ldap-utils slapd
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
if ! $SUDO apt-get install -y --no-install-recommends "${missing[@]}"; then
  # Package lists may be stale or absent on a fresh machine.
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
