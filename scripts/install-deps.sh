#!/usr/bin/env bash
# Installs the Debian packages that a command needs, by group:
#   run   building and running the engine (make run): g++, CMake and the engine's libraries
#   test  the tests, the sanitizer checks and the benchmarks: run, plus GoogleTest, Benchmark,
#         oscpack, PulseAudio, sox, Chromium and the Vulkan validation layers
#   fuzz  the fuzz targets: run, plus clang 19 and libFuzzer
# Idempotent: when everything is present it does nothing, and it refreshes the package lists
# only when something has to be installed.
#   usage: install-deps.sh [run|test|fuzz]...   (default: run)
set -euo pipefail

run_packages=(
  build-essential cmake pkg-config git
  libvulkan-dev mesa-vulkan-drivers glslang-tools
  libglfw3-dev libboost-dev librtaudio-dev libturbojpeg0-dev libstb-dev ffmpeg
  xvfb xauth
)
test_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev liboscpack-dev libx11-dev
  vulkan-validationlayers pulseaudio pulseaudio-utils sox chromium
)
fuzz_packages=(clang-19 libclang-rt-19-dev libfuzzer-19-dev)

packages=("${run_packages[@]}")
for group in "$@"; do
  case "$group" in
    run) ;;
    test) packages+=("${test_packages[@]}") ;;
    fuzz) packages+=("${fuzz_packages[@]}") ;;
    *) echo "install-deps.sh: unknown group \"$group\" (run, test or fuzz)" >&2; exit 2 ;;
  esac
done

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
