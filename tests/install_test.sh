#!/usr/bin/env bash
# Installs a build into a temporary prefix and packages it as a .deb, then
# checks what each holds and lists a directory with each installed binary.
# Usage: install_test.sh BUILD_DIR VERSION
set -euo pipefail
build=$1
version=$2
work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir -p "$work/tree/sub"
: > "$work/tree/sub/file"
expected="Scansione della directory '$work/tree' ...
 sub/
    file"
lists_tree() { [[ "$("$1" "$work/tree")" == "$expected" ]] || fail "$1 does not list the tree"; }

# cmake --install
cmake --install "$build" --prefix "$work/prefix" > /dev/null
[[ -x "$work/prefix/bin/dirtree" ]] || fail "no bin/dirtree"
[[ -f "$work/prefix/share/man/man1/dirtree.1" ]] || fail "no share/man/man1/dirtree.1"
lists_tree "$work/prefix/bin/dirtree"

# cpack -G DEB
(cd "$build" && cpack -G DEB -B "$work/package" > /dev/null)
debs=("$work"/package/dirtree_*.deb)
[[ -f "${debs[0]}" ]] || fail "no package made"
deb=${debs[0]}
contents=$(dpkg-deb -c "$deb")
grep -q ' \./usr/bin/dirtree$' <<< "$contents" || fail "package lacks /usr/bin/dirtree"
grep -q ' \./usr/share/man/man1/dirtree\.1\.gz$' <<< "$contents" || fail "package lacks the compressed man page"
[[ "$(dpkg-deb -f "$deb" Version)" == "$version" ]] || fail "package version is not $version"
[[ "$(dpkg-deb -f "$deb" Depends)" == *libc6* ]] || fail "package dependencies were not computed"
dpkg-deb -x "$deb" "$work/root"
gzip -t "$work/root/usr/share/man/man1/dirtree.1.gz" || fail "man page is not gzip"
lists_tree "$work/root/usr/bin/dirtree"
echo "install and package: ok"
