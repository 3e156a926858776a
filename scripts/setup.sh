#!/usr/bin/env bash
# Installs what building and testing need on Debian 12, then nothing else.
set -euo pipefail
packages=(cmake ninja-build g++ pkg-config libgtest-dev libssl-dev zlib1g-dev libpoppler-private-dev
          nginx-light python3-pyftpdlib microsocks dante-server tinyproxy openssl nodejs clang)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# The packaged servers must not keep running as system services: the tests start their own.
for svc in nginx danted tinyproxy; do
  if command -v systemctl >/dev/null 2>&1; then systemctl disable --now "$svc" >/dev/null 2>&1 || true; fi
  service "$svc" stop >/dev/null 2>&1 || true
done
