# The Debian 12 packages Kestrova needs, by purpose, and the installer of
# what is missing. Sourced by the set-up scripts.

# To build and run the program.
program_packages=(
  cmake ninja-build g++ pkg-config
  qt6-base-dev libgl-dev qt6-translations-l10n qt6-multimedia-dev
  portaudio19-dev libpulse-dev libmp3lame-dev libsimpleini-dev libssl-dev
  libsqlite3-dev libpq-dev libsodium-dev libcpp-httplib-dev nlohmann-json3-dev
)

# To build and run every test, the fuzzers and the package checks.
test_packages=(
  libgtest-dev libgmock-dev libmicrohttpd-dev
  pulseaudio pulseaudio-utils libasound2-plugins alsa-utils
  postgresql
  espeak-ng sox libsox-fmt-all mpg123 unzip
  xvfb xauth
  python3 python3-numpy xdotool imagemagick openssl
  chromium chromium-driver chromium-l10n python3-selenium
  clang libclang-rt-14-dev llvm-14
  dpkg-dev fakeroot desktop-file-utils appstream groff-base libxml2-utils
  prometheus
)

# Installs those of the given packages that are not installed yet.
install_missing() {
  local missing=() p status
  for p in "$@"; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    [[ $status == "install ok installed" ]] || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}
