#!/usr/bin/env bash
# Installs the build into a scratch prefix and checks the installed layout: bin/bitmorph finds
# lib/bitmorph/libbitmorph.so by itself and filters the sample page; the manual page is there.
# Usage: install_test.sh <build-dir> <sample.pbm>
set -euo pipefail
build=$1
sample=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
fail() { echo "install test: $*" >&2; exit 1; }
[[ -x "$prefix/bin/bitmorph" ]] || fail "no bin/bitmorph"
[[ -f "$prefix/lib/bitmorph/libbitmorph.so" ]] || fail "no lib/bitmorph/libbitmorph.so"
[[ -f "$prefix/share/man/man1/bitmorph.1" ]] || fail "no share/man/man1/bitmorph.1"
listing=$("$prefix/bin/bitmorph" --list) || fail "--list failed: $listing"
[[ "$listing" == "$prefix/lib/bitmorph/libbitmorph.so"* ]] || fail "--list shows: $listing"
"$prefix/bin/bitmorph" --erode 1 "$sample" -o "$prefix/eroded.png" || fail "run failed"
[[ -s "$prefix/eroded.png" ]] || fail "no output"
echo "installed host: 1 passed, 0 failed"
