#!/usr/bin/env bash
# Cross-builds the libraries the Windows build links (libsodium and GoogleTest/GoogleMock) into a cache folder
# outside the source tree. Both come from Debian: libsodium from its source package (the release the native
# build uses), GoogleTest from the sources the googletest package ships. A stamp file records what was built
# and how, so a second run with nothing changed returns at once.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
prefix=${QV_DEPS_PREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/quorvantelis/mingw64}
work="$prefix.build"
stamp="$prefix/quorvantelis-deps.stamp"
triple=x86_64-w64-mingw32
toolchain="$root/cmake/toolchain-mingw64.cmake"
jobs=${QV_JOBS:-8}
gtest_source=/usr/src/googletest
as_root=()
[[ $(id -u) -eq 0 ]] || as_root=(sudo)

for tool in "$triple-gcc-posix" "$triple-g++-posix" cmake; do
  command -v "$tool" >/dev/null || { echo "setup-mingw-deps: $tool is missing; run scripts/setup.sh test" >&2; exit 1; }
done
[[ -f $gtest_source/CMakeLists.txt ]] || { echo "setup-mingw-deps: $gtest_source is missing; run scripts/setup.sh test" >&2; exit 1; }

# The same libsodium release as the native build, so both builds behave alike.
sodium_version=$(dpkg-query -W -f='${source:Version}' libsodium-dev 2>/dev/null || true)
[[ -n $sodium_version ]] || { echo "setup-mingw-deps: libsodium-dev is not installed; run scripts/setup.sh test" >&2; exit 1; }

wanted_stamp=$(cat <<EOF
libsodium $sodium_version
googletest $(dpkg-query -W -f='${Version}' googletest)
compiler $(dpkg-query -W -f='${Version}' "g++-mingw-w64-x86-64-posix")
recipe $(cat "${BASH_SOURCE[0]}" "$toolchain" | sha256sum | cut -d' ' -f1)
EOF
)

mkdir -p "$(dirname "$prefix")"
exec 9>"$prefix.lock"
flock 9  # another checkout may be running this script against the same cache

if [[ -f $stamp && $(cat "$stamp") == "$wanted_stamp" ]]; then
  echo "setup-mingw-deps: $prefix is up to date"
  exit 0
fi

echo "setup-mingw-deps: cross-building libsodium $sodium_version (from its Debian source package) and GoogleTest into $prefix"

# What fetching and building a Debian source package takes (the upstream snapshot ships no configure script).
build_tools=(dpkg-dev make autoconf automake libtool)
missing=()
for package in "${build_tools[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
if ((${#missing[@]})); then
  echo "setup-mingw-deps: installing ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Everything is installed under $stage first and replaces the old copy only when all of it is built, so
# builds that use the cache meanwhile keep working.
stage="$work/stage"
rm -rf "$work"
mkdir -p "$work"

# apt-get source needs a deb-src entry. Add one beside the system's own entries for as long as the download
# takes, then take it away again and refresh the lists, so the machine's apt setup ends as it was.
added_list=""
restore_sources() {
  if [[ -n $added_list ]]; then
    "${as_root[@]}" rm -f "$added_list"
    added_list=""
    "${as_root[@]}" apt-get update -qq || echo "setup-mingw-deps: apt-get update after removing the deb-src entry failed" >&2
  fi
}
trap restore_sources EXIT
trap "exit 1" INT TERM HUP

has_deb_src() {
  grep -qsE '^Types:.*\bdeb-src\b' /etc/apt/sources.list.d/*.sources \
    || grep -qsE '^deb-src\s' /etc/apt/sources.list /etc/apt/sources.list.d/*.list
}

if ! has_deb_src; then
  if [[ -f /etc/apt/sources.list.d/debian.sources ]]; then
    added_list=/etc/apt/sources.list.d/quorvantelis-deb-src.sources
    sed -E 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources | "${as_root[@]}" tee "$added_list" >/dev/null
  elif [[ -f /etc/apt/sources.list ]]; then
    added_list=/etc/apt/sources.list.d/quorvantelis-deb-src.list
    sed -nE 's/^deb\s/deb-src /p' /etc/apt/sources.list | "${as_root[@]}" tee "$added_list" >/dev/null
  else
    echo "setup-mingw-deps: no Debian apt source found to derive a deb-src entry from" >&2
    exit 1
  fi
  echo "setup-mingw-deps: adding $added_list for the source download (taken away again afterwards)"
  "${as_root[@]}" apt-get update -qq
fi
# The cache may lie in root's home, which apt's sandbox user cannot write to.
(cd "$work" && apt-get source -qq -o APT::Sandbox::User=root --only-source "libsodium=$sodium_version" >/dev/null)
restore_sources

sodium_source=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'libsodium-*' | head -n1)
[[ -n $sodium_source ]] || { echo "setup-mingw-deps: apt-get source left no libsodium folder" >&2; exit 1; }
# Plain autoreconf, as Debian's own build does: the upstream autogen.sh would download config.guess.
(cd "$sodium_source" && autoreconf -fi >/dev/null 2>&1) \
  || { echo "setup-mingw-deps: autoreconf failed in $sodium_source" >&2; exit 1; }

mkdir -p "$work/libsodium-build"
(
  cd "$work/libsodium-build"
  "$sodium_source/configure" --host="$triple" --prefix="$prefix" --disable-shared --enable-static \
    --disable-dependency-tracking \
    CC="$triple-gcc-posix" CFLAGS="-O2" >configure.log 2>&1
  make -j"$jobs" >make.log 2>&1
  make install DESTDIR="$stage" >install.log 2>&1
) || { echo "setup-mingw-deps: libsodium build failed; logs in $work/libsodium-build" >&2; exit 1; }

cmake -S "$gtest_source" -B "$work/googletest-build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON >/dev/null
cmake --build "$work/googletest-build" -j"$jobs" >/dev/null
DESTDIR="$stage" cmake --install "$work/googletest-build" >/dev/null

printf '%s\n' "$wanted_stamp" >"$stage$stamp"
rm -rf "$prefix.old"
if [[ -e $prefix ]]; then mv "$prefix" "$prefix.old"; fi
mv "$stage$prefix" "$prefix"
rm -rf "$prefix.old" "$work"
echo "setup-mingw-deps: built libsodium $sodium_version and GoogleTest into $prefix"
