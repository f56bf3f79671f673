#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and the demo need
# (the last row: the QEMU guest of the real-driver tests, tests/vm).
# Does nothing when all are present; works as root or through sudo.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  liblzma-dev qt6-base-dev qt6-base-private-dev qt6-svg-dev libcli11-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev
  clang clang-format libclang-rt-14-dev lzma-alone python3
  xvfb xauth openbox xdotool x11-utils
  help2man desktop-file-utils dpkg-dev file
  qemu-system-x86 linux-image-amd64 busybox-static cpio
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
  SUDO=()
elif command -v sudo >/dev/null; then
  SUDO=(sudo)
else
  echo "error: missing packages (${missing[*]}) and neither root nor sudo is available;" >&2
  echo "install them with: apt-get install ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get update -qq
"${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
