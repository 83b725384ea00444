#!/usr/bin/env bash
# Installs the build into a scratch prefix, moves the installed tree elsewhere, then configures,
# builds and runs a project outside this tree (consumer/) that finds the package there with
# find_package(bitmorph) and loads the module through bitmorph/module.h.
# Usage: install_test.sh <build-dir> <consumer-dir> <c++-compiler> <generator> [<flags>]
#   flags: the build's sanitizer flags, which a program loading an instrumented module needs
set -euo pipefail
build=$1
consumer=$2
cxx=$3
generator=$4
flags=${5:-}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "package test: $*" >&2; exit 1; }
step() {  # step NAME COMMAND...: runs the command, shows its output only when it fails
  local name=$1
  shift
  "$@" >"$scratch/$name.log" 2>&1 || { cat "$scratch/$name.log" >&2; fail "$name failed"; }
}

step install cmake --install "$build" --prefix "$scratch/staged"
# Every path in the package follows the package's own folder, so the tree may move.
mv "$scratch/staged" "$scratch/moved"
prefix=$scratch/moved
step configure cmake -S "$consumer" -B "$scratch/build" -G "$generator" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
  -DCMAKE_PREFIX_PATH="$prefix"
step build cmake --build "$scratch/build"
output=$("$scratch/build/consumer") || fail "consumer failed: $output"
[[ "$output" == "$prefix/lib/bitmorph/libbitmorph.so "* ]] || fail "consumer shows: $output"
echo "installed package: 1 passed, 0 failed"
