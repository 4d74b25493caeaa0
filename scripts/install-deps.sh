#!/usr/bin/env bash
# Installs the Debian packages the project builds, tests and runs with. Idempotent: packages that
# are already present are left alone, and the package lists are refreshed only when something
# is missing. It prints one line naming what it installs and that this can take a minute or two
# (on a fresh machine it does), and nothing when all are present; apt's and dpkg's output goes to
# a log file, whose last lines and path it prints only when apt fails (and then exits non-zero).
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libplist-dev libssl-dev libasio-dev libcli11-dev nlohmann-json3-dev uuid-dev libexpected-dev
  libicu-dev libcairo2-dev fontconfig fonts-dejavu-core libsystemd-dev libp11-kit-dev
  python3 python3-cryptography openssl opensc p11-kit gnutls-bin
  clang clang-format libclang-rt-14-dev
  zsh fish
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing Debian packages (this can take a minute or two): ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
log=$(mktemp /tmp/brellis-install-deps.XXXXXX.log)
trap 'rm -f "$log"' EXIT
if ! {
  $sudo apt-get update -qq &&
    $sudo env DEBIAN_FRONTEND=noninteractive \
      apt-get install -y -qq --no-install-recommends "${missing[@]}"
} >"$log" 2>&1 </dev/null; then
  tail -n 30 "$log" >&2
  echo "Installing the packages failed; apt's whole output is in $log" >&2
  trap - EXIT
  exit 1
fi
