#!/usr/bin/env bash
# Installs the packages of dev/packages.txt that are missing on this machine (Debian 12; with
# sudo unless run as root). Prints the list it installs; prints nothing when none is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=()
while read -r -a words; do
  packages+=("${words[@]}")
done < <(sed 's/#.*//' dev/packages.txt)
# Debian splits npm from nodejs; other node builds bring their own npm and conflict with it.
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "== installing: ${missing[*]}"
  sudo=()
  [[ $(id -u) -eq 0 ]] || sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
