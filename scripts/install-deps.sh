#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the running engine need.
# Idempotent: when everything is present it does nothing, and it refreshes the package
# lists only when something has to be installed.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  libvulkan-dev mesa-vulkan-drivers vulkan-validationlayers glslang-tools
  libglfw3-dev libx11-dev libboost-dev librtaudio-dev liboscpack-dev
  libturbojpeg0-dev libstb-dev ffmpeg
  libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev
  xvfb xauth pulseaudio pulseaudio-utils sox chromium
  clang-19 libclang-rt-19-dev libfuzzer-19-dev
)

missing=()
for pkg in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
