#!/usr/bin/env bash
# Installs the build into a scratch prefix and moves the installed tree; then Debian's python3,
# isolated from this tree (-I, in another folder), imports the package from the prefix's site
# folders (site.getsitepackages([prefix])), which finds the installed module by itself and
# filters the sample page.
# Usage: install_test.sh <build-dir> <python> <package-dir-in-prefix> <sample.pbm>
set -euo pipefail
build=$1
python=$2
package_dir=$3
sample=$4
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "python install test: $*" >&2; exit 1; }
cmake --install "$build" --prefix "$scratch/staged" >"$scratch/install.log" 2>&1 ||
  { cat "$scratch/install.log" >&2; fail "cmake --install failed"; }
mv "$scratch/staged" "$scratch/moved"
prefix=$scratch/moved
[[ -f "$prefix/$package_dir/bitmorph/__init__.py" ]] || fail "no $package_dir/bitmorph/__init__.py"
cd "$scratch"
env -u BITMORPH_MODULE "$python" -I - "$prefix" "$package_dir" "$sample" <<'PY' ||
import site
import sys

prefix, package_dir, sample = sys.argv[1:]
for folder in site.getsitepackages([prefix]):
    site.addsitedir(folder)
import bitmorph

assert bitmorph.__file__ == f"{prefix}/{package_dir}/bitmorph/__init__.py", bitmorph.__file__
info = bitmorph.module_info()
assert info["path"] == f"{prefix}/lib/bitmorph/libbitmorph.so", info["path"]
page = bitmorph.read(sample)
opened = bitmorph.opening(page, 1)
bitmorph.write(f"{prefix}/opened.tif", [page, opened])
assert bitmorph.read_pages(f"{prefix}/opened.tif") == [page, opened]
PY
  fail "the installed package does not work"
echo "installed python package: 1 passed, 0 failed"
