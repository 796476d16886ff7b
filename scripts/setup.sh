#!/usr/bin/env bash
# Installs what building, testing and the demo need, from Debian's packages,
# only when something is missing. Safe to run again.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang clang-format clang-tidy libclang-rt-14-dev make pkg-config
  libgtest-dev googletest libbenchmark-dev
  nlohmann-json3-dev libcli11-dev
  util-linux procps socat tmux strace faketime libfaketime python3
  systemd  # systemd-analyze: the service definitions' checks
  libsystemd-dev dbus-daemon python3-dbusmock  # sleep notices from logind over sd-bus; a private bus and a mock logind for tests
  libfuse3-dev fuse3  # the simulator's driver with a cache that answers a write with an errno (varnelle-sim-driver)
  dpkg-dev fakeroot debconf lintian  # make deb: the package, its library dependencies, its check
  qemu-system-x86 acpica-tools busybox-static mmdebstrap e2fsprogs  # make vm-test: the virtual ThinkPad, its ACPI tables, initramfs and root
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
