# Shared by scripts/run and scripts/test: installs what a fresh Debian 12 machine lacks, then configures and builds.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

PACKAGES=(
  g++ cmake ninja-build pkg-config
  qt6-base-dev libxcb1-dev xvfb
  libsqlcipher-dev libssl-dev libsecret-1-dev libzstd-dev
  gnome-keyring dbus libglib2.0-bin
  libgtest-dev libgmock-dev
  libavformat-dev libavcodec-dev libswscale-dev libswresample-dev libavutil-dev libpoppler-qt6-dev
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libjpeg-dev gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-libav
  fonts-dejavu-core fonts-liberation libfontconfig-dev
  qt6-positioning-dev libqt6positioning6-plugins
  xdg-utils
  libpq-dev postgresql-15 openssl
  desktop-file-utils appstream dpkg-dev file
)

install_missing() {
  local missing=()
  for p in "${PACKAGES[@]}" "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  if [ ${#missing[@]} -eq 0 ]; then
    return 0
  fi
  echo "Installing: ${missing[*]}"
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# build <build-dir> <build-type> [extra cmake args...]
# BRIMWALD_JOBS caps the parallel jobs of the build and of ctest (default: every core).
build() {
  local dir="$1" type="$2"; shift 2
  cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" "$@"
  cmake --build "$dir" --parallel "${BRIMWALD_JOBS:-$(nproc)}"
}
