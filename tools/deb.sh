#!/usr/bin/env bash
# Builds the Debian packages of the kit into OUT (default build/deb), offline:
#   libostrel0, libostrel-dev, ostrel, python3-ostrel (and their -dbgsym)
# from a copy of the tree (the work tree stays clean), with
# `dpkg-buildpackage -us -uc -b`, then checks them with lintian: any error or
# warning that debian/*.lintian-overrides does not explain fails the build.
#   tools/deb.sh [--no-deps] [OUT]
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD

deps=1
if [[ "${1:-}" == "--no-deps" ]]; then deps=0; shift; fi
out=${1:-$src/build/deb}
((deps)) && bash tools/deps.sh --deb

version=$(sed -n 's/^project(ostrel VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
changelog=$(dpkg-parsechangelog -l debian/changelog -S Version)
if [[ "$changelog" != "$version" ]]; then
  echo "deb.sh: debian/changelog is at $changelog, the project at $version" >&2
  exit 1
fi

mkdir -p "$out"
out=$(realpath "$out")
work=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-deb.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/ostrel-$version"
tar -C "$src" --exclude=./build --exclude=./.git --exclude=./out -cf - . | tar -C "$work/ostrel-$version" -xf -

start=$SECONDS
# Jobs: OSTREL_DEB_JOBS, else the machine's cores up to 6.
cores=$(nproc)
jobs=${OSTREL_DEB_JOBS:-$((cores < 6 ? cores : 6))}
(cd "$work/ostrel-$version" && DEB_BUILD_OPTIONS="parallel=$jobs ${DEB_BUILD_OPTIONS:-}" \
  dpkg-buildpackage -us -uc -b)
echo "deb.sh: dpkg-buildpackage took $((SECONDS - start)) s"

changes=$work/ostrel_${version}_$(dpkg-architecture -qDEB_HOST_ARCH).changes
rm -f "$out"/*.deb "$out"/*.changes "$out"/*.buildinfo
cp "$work"/*.deb "$work"/*.changes "$work"/*.buildinfo "$out/"
echo "deb.sh: lintian"
# lintian leaves folders of its own in $TMPDIR: give it one that goes with ours.
mkdir "$work/lintian-tmp"
TMPDIR="$work/lintian-tmp" lintian --fail-on error,warning --display-info "$out/$(basename "$changes")"
ls -1 "$out"/*.deb
