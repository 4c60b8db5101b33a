#!/bin/sh
# Packs the build's programs into the Debian package and runs scripts/check-package on it.
# Exits 77 (skipped) when the packaging tools that scripts/setup installs are absent.
# Usage: package_test.sh BUILD_DIR
set -eu
build=$1
here=$(cd "$(dirname "$0")/../.." && pwd)
for tool in dpkg-shlibdeps lintian rsvg-convert unshare; do
  command -v "$tool" >/dev/null 2>&1 || { echo "package test: $tool missing, skipped"; exit 77; }
done
rm -f "$build"/package/kovira-trevane_*.deb
(cd "$build" && cpack -G DEB)
exec bash "$here/scripts/check-package" "$(ls "$build"/package/kovira-trevane_*.deb)"
