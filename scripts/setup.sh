#!/usr/bin/env bash
# Installs what building and testing need on Debian 12, then nothing else.
set -euo pipefail
packages=(cmake ninja-build g++ pkg-config libgtest-dev libssl-dev zlib1g-dev libpoppler-private-dev
          nginx-light python3-pyftpdlib microsocks dante-server tinyproxy openssl nodejs clang
          vsftpd apache2 lighttpd libcap2 libcrypt1 libpam0g libsodium23 libssl3)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
export DEBIAN_FRONTEND=noninteractive
updated=0
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update -qq
  updated=1
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# pure-ftpd conflicts with vsftpd as a package, so its binaries are unpacked
# beside the system instead of installed; the tests start them from there.
pure_root=/opt/harvel-test/pure-ftpd
if [ ! -x "$pure_root/usr/sbin/pure-ftpd" ] || [ ! -x "$pure_root/usr/bin/pure-pw" ]; then
  [ "$updated" = 1 ] || apt-get update -qq
  tmp=$(mktemp -d)
  chmod 1777 "$tmp"
  (cd "$tmp" && apt-get download -qq pure-ftpd pure-ftpd-common)
  mkdir -p "$pure_root"
  for deb in "$tmp"/*.deb; do dpkg -x "$deb" "$pure_root"; done
  rm -rf "$tmp"
fi
# The packaged servers must not keep running as system services: the tests start their own.
for svc in nginx danted tinyproxy vsftpd apache2 lighttpd; do
  if command -v systemctl >/dev/null 2>&1; then systemctl disable --now "$svc" >/dev/null 2>&1 || true; fi
  service "$svc" stop >/dev/null 2>&1 || true
done
