#!/usr/bin/env bash
# Installs every Debian package needed to build and test callvane.
# Safe to run repeatedly; does nothing when everything is present.
set -eu
PKGS="php8.2-dev php8.2-cli php8.2-opcache php8.2-sqlite3 php8.2-mysql php8.2-curl
php8.2-redis php8.2-memcached php8.2-mongodb php8.2-tideways libphp8.2-embed
g++ make cmake pkg-config libpq-dev libbrotli-dev libmimalloc-dev libgtest-dev googletest
python3 python3-brotli python3-msgpack nlohmann-json3-dev libcurl4-openssl-dev
mariadb-server redis-server memcached binutils
php8.2-fpm php8.2-cgi nginx apache2-utils hyperfine valgrind"
missing=""
for p in $PKGS; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# Servers must not start from the package scripts; the tests start their own.
# The blocker goes again however the install ends.
trap '$SUDO rm -f /usr/sbin/policy-rc.d' EXIT
printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
$SUDO chmod +x /usr/sbin/policy-rc.d
$SUDO apt-get install -y -qq --no-install-recommends $missing
