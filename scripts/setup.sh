#!/usr/bin/env bash
# Installs what building and testing need on Debian 12, then nothing else.
set -euo pipefail
packages=(cmake ninja-build g++ pkg-config libgtest-dev libssl-dev zlib1g-dev libpoppler-private-dev
          nginx-light python3-pyftpdlib python3-twisted microsocks dante-server tinyproxy openssl nodejs clang
          vsftpd apache2 lighttpd libcap2 libcrypt1 libpam0g libsodium23 libssl3
          libacl1 libhiredis0.14 libidn2-0 libmemcached11 libmemcachedutil2 libncursesw6 libpcre2-posix3 libwrap0)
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
# The FTP daemons other than vsftpd conflict with it as packages (each is an
# "ftp-server"), so their binaries are unpacked beside the system instead of
# installed; the tests start them from there.
# unpack DIR "BINARY..." PACKAGE...: unless every binary is there already.
unpack() {
  local root=/opt/harvel-test/$1 binaries=$2 missing_binary=0 bin
  shift 2
  for bin in $binaries; do [ -x "$root/$bin" ] || missing_binary=1; done
  [ "$missing_binary" = 1 ] || return 0
  [ "$updated" = 1 ] || { apt-get update -qq; updated=1; }
  local tmp
  tmp=$(mktemp -d)
  chmod 1777 "$tmp"
  (cd "$tmp" && apt-get download -qq "$@")
  mkdir -p "$root"
  for deb in "$tmp"/*.deb; do dpkg -x "$deb" "$root"; done
  rm -rf "$tmp"
}
unpack pure-ftpd "usr/sbin/pure-ftpd usr/bin/pure-pw" pure-ftpd pure-ftpd-common
unpack proftpd usr/sbin/proftpd proftpd-core
unpack inetutils-ftpd usr/sbin/ftpd inetutils-ftpd
# The packaged servers must not keep running as system services: the tests start their own.
for svc in nginx danted tinyproxy vsftpd apache2 lighttpd; do
  if command -v systemctl >/dev/null 2>&1; then systemctl disable --now "$svc" >/dev/null 2>&1 || true; fi
  service "$svc" stop >/dev/null 2>&1 || true
done
