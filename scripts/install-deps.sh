#!/usr/bin/env bash
# Installs every Debian package the build, the app and the tests need. Idempotent.
set -euo pipefail

PACKAGES=(
  g++ cmake ninja-build pkgconf ccache git mold lld
  qt6-base-dev qt6-declarative-dev qt6-declarative-dev-tools qt6-tools-dev-tools
  qt6-multimedia-dev libqt6multimedia6
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-templates
  qml6-module-qtquick-layouts qml6-module-qtquick-window qml6-module-qtqml-workerscript
  qml6-module-qtquick-dialogs qml6-module-qttest qml6-module-qtqml-models
  qml6-module-qtqml qml6-module-qt-labs-folderlistmodel qml6-module-qtquick-shapes
  qcoro-qt6-dev qtkeychain-qt6-dev libsodium-dev libzip-dev libminizip-dev zlib1g-dev
  python3 python3-html5lib unzip zip
  libssl-dev libsqlite3-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  fonts-inter libqt6svg6
  xvfb xauth x11-utils libgl1-mesa-dri x11-apps imagemagick util-linux
  dbus gnome-keyring libsecret-1-0
  desktop-file-utils appstream librsvg2-bin
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
