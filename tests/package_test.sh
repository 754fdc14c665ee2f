#!/usr/bin/env bash
# The Debian package, checked the Debian way:
#  - built with dpkg-buildpackage (which runs the suite) from two copies of
#    the source at two different paths, at two different times, under two
#    umasks, with two different file times: the two .deb files are identical;
#  - built unoptimised (DEB_BUILD_OPTIONS=noopt, the suite included), it
#    still depends on libc alone; no build makes the compiler warn;
#  - its build dependencies are met as dpkg reads them, natively and for a
#    cross build;
#  - lintian --pedantic -I -E prints no tag on the source, the .deb and the
#    .changes;
#  - the package holds what it should and depends on libc alone;
#  - autopkgtest runs the suite against the installed package, on a minimal
#    Debian that has nothing but what the test declares;
#  - installed with apt-get, it lists /usr/include;
#  - debian/copyright gives the tables made from Unicode's data Unicode's
#    licence, and a build of the tests runs none of them, so that a cross
#    build needs no emulator but to run them.
# It installs the package on this machine, so it must run as root.
# Usage: package_test.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
((EUID == 0)) || { echo "FAIL: the package test installs the package: run it as root" >&2; exit 1; }
work=$(mktemp -d)
# Never into a file system mounted below it, such as the testbed's /dev.
trap 'rm -rf --one-file-system -- "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

version=$(sed -n 's/^project(dirtree VERSION \([0-9.]*\)$/\1/p' "$root/CMakeLists.txt")
[[ -n $version ]] || fail "no version in CMakeLists.txt"
[[ $(cd "$root" && dpkg-parsechangelog -S Version) == "$version" ]] ||
  fail "debian/changelog's version is not the project's, $version"
deb_name=dirtree_${version}_$(dpkg --print-architecture)

# The character tables are made from Unicode's data, under Unicode's licence.
awk -v RS= '/^Files: src\/unicode_table\.hpp tests\/unicode_lists\.hpp\n/ && /\nLicense: Unicode-DFS-2016(\n|$)/ { stanza = 1 }
  /^License: Unicode-DFS-2016\n .*COPYRIGHT AND PERMISSION NOTICE/ { text = 1 }
  END { exit !(stanza && text) }' "$root/debian/copyright" ||
  fail "debian/copyright gives the Unicode tables no Unicode-DFS-2016 stanza with its text"
grep -qx 'Files: debian/\*' "$root/debian/copyright" || fail "debian/copyright has no stanza for debian/"
echo "copyright: the Unicode tables under Unicode-DFS-2016, debian/ a stanza of its own"
# The tests are listed when they run, not when they are built: a build of
# the test programs writes no list of their tests.
if ! { cmake -S "$root" -B "$work/discovery" -DBUILD_TESTING=ON &&
  cmake --build "$work/discovery" --target dirtree_unit_test; } > "$work/discovery.log" 2>&1; then
  tail -n 30 "$work/discovery.log" >&2
  fail "the build of the unit tests"
fi
[[ -e $work/discovery/tests/dirtree_unit_test && ! -e "$work/discovery/tests/dirtree_unit_test[1]_tests.cmake" ]] ||
  fail "the build ran a test program to list its tests: a cross build cannot"
echo "discovery: no test program runs at build time"

# The build dependencies are met as this machine's dpkg reads them, for a
# native build and for a cross build (which needs no tool of the host's).
checkbuilddeps() {  # dpkg-checkbuilddeps' options
  (cd "$root" && dpkg-checkbuilddeps "$@") > "$work/checkbuilddeps.log" 2>&1 ||
    { cat "$work/checkbuilddeps.log" >&2; fail "dpkg-checkbuilddeps $*"; }
}
checkbuilddeps
checkbuilddeps -a arm64 -P cross,nocheck
echo "build dependencies: met as dpkg reads them, natively and for a cross build"

# The source as it stands in the work tree: tracked and new files, not ignored.
copy_source() {  # destination
  mkdir -p "$1"
  (cd "$root" && git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [[ -e $f ]] && printf '%s\0' "$f"; done |
    tar --null -T - -cf -) | tar -xf - -C "$1"
}

build_package() {  # source directory, umask, DEB_BUILD_OPTIONS
  echo "building the package in $1${3:+ with DEB_BUILD_OPTIONS=$3} ..."
  (cd "$1" && umask "$2" && DEB_BUILD_OPTIONS=$3 dpkg-buildpackage -us -uc -b > ../build.log 2>&1) ||
    { tail -n 60 "$1/../build.log" >&2; fail "dpkg-buildpackage in $1"; }
  # dpkg's flags and the project's own go together without a word.
  ! grep -E '^/.*: warning:' "$1/../build.log" >&2 || fail "the compiler warned in $1"
}

first=$work/a/dirtree
second=$work/second/build/path/dirtree
unoptimised=$work/noopt/dirtree
copy_source "$first"
copy_source "$second"
copy_source "$unoptimised"
find "$first" -exec touch -h -d '2001-02-03 04:05:06' {} +
build_package "$first" 022 ""
sleep 2
# Unoptimised, as Debian's noopt builds it, beside the second build.
build_package "$unoptimised" 022 noopt &
noopt_build=$!
build_package "$second" 002 ""
wait "$noopt_build" || fail "the noopt build"
arch=$(dpkg --print-architecture)
for package in dirtree dirtree-dbgsym; do
  file=${package}_${version}_$arch.deb
  cmp "$first/../$file" "$second/../$file" || fail "$file differs between the two builds"
done
echo "reproducible: the two builds made identical packages, the debug symbols' too"

deb=$work/a/$deb_name.deb
changes=$work/a/$deb_name.changes
# The source package, as a sponsor uploads it, from a clean copy, is
# linted with them.
copy_source "$work/source/dirtree"
(cd "$work/source" && dpkg-source -b dirtree > "$work/source.log" 2>&1) ||
  { cat "$work/source.log" >&2; fail "dpkg-source -b"; }
dsc=$work/source/dirtree_$version.dsc
# debian/ follows the Policy and debhelper of Debian's stable release
# (trixie), whose lintian finds nothing.  An override for another release's
# lintian is an error or an unused override to trixie's, so none is made;
# those tags are told here instead, each with its reason, and suppressed on
# the source where they arise:
#  - newer-standards-version: a lintian older than that Policy (bookworm's);
#  - out-of-date-standards-version, package-uses-old-debhelper-compat-version:
#    a lintian newer than trixie's (unstable's), where compat 14 and the
#    newest Policy are not what bookworm and trixie build with;
#  - redundant-priority-optional-field, redundant-rules-requires-root-no-field:
#    the same, for fields that bookworm's lintian asks for and bookworm's
#    dpkg needs (it builds as root without Rules-Requires-Root: no).
lint() {  # lintian's options and files
  local status=0
  lintian --pedantic -I -E "$@" > "$work/lintian.out" 2> "$work/lintian.err" || status=$?
  # It exits with 2 where it finds an error; the tags it prints say which.
  ((status == 0 || status == 2)) || { cat "$work/lintian.err" >&2; fail "lintian failed to run"; }
  cat "$work/lintian.out"
}
# Each of them where this lintian knows it, which an older one may not.
release_tags=()
for tag in newer-standards-version out-of-date-standards-version \
  package-uses-old-debhelper-compat-version redundant-priority-optional-field \
  redundant-rules-requires-root-no-field; do
  lintian-explain-tags "$tag" > /dev/null 2>&1 && release_tags+=("$tag")
done
source_tags=$(IFS=,; lint --suppress-tags "${release_tags[*]}" "$dsc")
binary_tags=$(lint "$deb" "$changes")
tags=$source_tags$binary_tags
[[ -z $tags ]] || fail "lintian says:
$tags"
echo "lintian: no tags"

contents=$(dpkg-deb -c "$deb" | awk '{ print $NF }')
for file in usr/bin/dirtree usr/share/man/man1/dirtree.1.gz usr/share/doc/dirtree/copyright \
  usr/share/doc/dirtree/changelog.gz usr/share/bash-completion/completions/dirtree \
  usr/share/zsh/vendor-completions/_dirtree; do
  grep -qx "\./$file" <<< "$contents" || fail "the package lacks /$file"
done
for package in "$deb" "$work/noopt/$deb_name.deb"; do
  depends=$(dpkg-deb -f "$package" Depends)
  [[ $depends =~ ^libc6\ \(\>=\ [0-9.]+\)$ ]] || fail "${package#"$work"/} depends on: $depends"
done
[[ $(dpkg-deb -f "$deb" Multi-Arch) == foreign ]] ||
  fail "a program with no library interface is not Multi-Arch: foreign"
echo "contents: as they should be; depends on $depends, also built with noopt; Multi-Arch: foreign"

# The testbed is a minimal Debian of this machine's release, from its own
# archive, that holds nothing but what the test declares it needs: on this
# machine, which has every build tool, a missing Depends would go unseen.
# The machine's sources of Debian's own archive (mmdebstrap takes their
# files, of either format), and its suite as they name it (unstable's
# os-release names testing's codename, which its sources do not hold);
# none found, Debian's default mirror and the release's codename.  What the
# machine's apt is told to reach its archive (a proxy, the validity of
# Release files of an archive's copy) holds in the testbed too.
mapfile -t sources < <(grep -lsE 'deb\.debian\.org|security\.debian\.org|debian-archive-keyring' \
  /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources || true)
suite=""
for file in "${sources[@]}"; do
  [[ -n $suite ]] && break
  if [[ $file == *.sources ]]; then
    suite=$(awk '$1 == "Suites:" { print $2; exit }' "$file")
  else
    suite=$(awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i !~ /^\[|^[a-z]+:\/\/|=|\]$/) { print $i; exit } }' "$file")
  fi
done
[[ -n $suite ]] || suite=$(sed -n 's/^VERSION_CODENAME=//p' /etc/os-release)
aptopts=()
while IFS= read -r option; do aptopts+=("--aptopt=$option"); done < <(apt-config dump |
  grep -E '^Acquire::(Check-Valid-Until|https?::Proxy) ' || true)
mmdebstrap --quiet --variant=minbase "${aptopts[@]}" "$suite" "$work/testbed.tar" "${sources[@]}" \
  > "$work/mmdebstrap.log" 2>&1 < /dev/null ||
  { tail -n 30 "$work/mmdebstrap.log" >&2; fail "mmdebstrap of a minimal $suite"; }
testbed=$work/testbed
mkdir "$testbed"
tar -C "$testbed" -xf "$work/testbed.tar"
cp /etc/resolv.conf "$testbed/etc/resolv.conf"
# Its mounts live in a mount namespace of their own, made private so that
# none reaches the machine's.  In a chroot, whose root is no mount point,
# that cannot be set, and the namespace around the chroot decides; the
# mounts are undone before the namespace ends all the same.
propagation=private
unshare -m --propagation private true 2> /dev/null || propagation=unchanged
# shellcheck disable=SC2016 # the inner shell expands its own arguments
unshare -m --propagation "$propagation" bash -c '
  mount -t proc proc "$3/proc" && mount --rbind /dev "$3/dev" && mount --rbind /sys "$3/sys" &&
    mount -t tmpfs tmpfs "$3/tmp" &&
    autopkgtest --setup-commands="apt-get update -qq" --no-built-binaries "$1" "$2" -- chroot "$3"
  status=$?
  umount -R "$3/tmp" "$3/sys" "$3/dev" "$3/proc" 2> /dev/null
  exit "$status"
' _ "$deb" "$first" "$testbed" > "$work/autopkgtest.log" 2>&1 ||
  { tail -n 60 "$work/autopkgtest.log" >&2; fail "autopkgtest"; }
echo "autopkgtest: passed on a minimal $suite with only the test's Depends"

DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends --reinstall "$deb" \
  > "$work/install.log" 2>&1 || { cat "$work/install.log" >&2; fail "apt-get install $deb"; }
/usr/bin/dirtree /usr/include > "$work/include.txt" || fail "the installed dirtree fails on /usr/include"
head -n 1 "$work/include.txt" | grep -qx "Scansione della directory '/usr/include' ..." ||
  fail "the installed dirtree's header is wrong"
echo "installed with apt-get: lists /usr/include ($(wc -l < "$work/include.txt") lines)"
echo "package: ok"
