#!/usr/bin/env bash
# Cross-builds, for the Windows build, the codec libraries that the Linux build
# links: Debian 12's own source packages at pinned versions, Debian's patches
# applied, built with MinGW-w64 as static archives (no DLLs).
#
# Usage: scripts/windows-codecs.sh [PREFIX_PARENT]
#   PREFIX_PARENT defaults to ${ICONMILL_CODEC_CACHE:-$HOME/.cache/iconmill}.
#
# Builds PREFIX_PARENT/codecs-x86_64-w64-mingw32-HASH, HASH being a short hash
# of this file, so that a change of a pinned version or of a flag makes a new
# prefix, and prints the prefix's absolute path as the last line of stdout
# (progress goes to stderr). A prefix whose stamp file exists is complete and
# is reused at once; the stamp is written last, after the prefix was built in
# a temporary folder and renamed into place. Downloads are kept in
# PREFIX_PARENT/downloads. The apt configuration is not touched.
#
# The prefix holds include/, lib/lib*.a, lib/pkgconfig/*.pc (relocatable:
# they name their folders from ${pcfiledir}), manifest.tsv (each archive, its
# Debian source package and version, tab-separated) and copyright/SOURCE
# (each source package's debian/copyright). zlib is not built: it is Debian's
# libz-mingw-w64-dev, under /usr/x86_64-w64-mingw32, whose zlib.pc the
# consumer's PKG_CONFIG_LIBDIR names too.
set -euo pipefail

# Debian source package, version, .dsc path under http://deb.debian.org/ and
# the .dsc's SHA-256; the .dsc's own checksums cover the tarballs. tiff comes
# last: it uses all the others, which use none of each other.
#
# The versions are those of the Debian 12 packages that the Linux build links
# (libdeflate-dev, libjpeg62-turbo-dev, libgif-dev, libwebp-dev, libzstd-dev,
# liblzma-dev, liblerc-dev, libtiff-dev) but for two whose sources the pool
# did not serve when they were pinned, 4.5.0-6+deb12u5 of tiff and
# 1.5.4+dfsg2-5+deb12u1 of libzstd: here the versions before them. What they
# lack are security fixes for crafted files (tiff: PixarLog ABGR and BigTIFF
# strip sizes; libzstd: a read past its buffer and a smaller stream buffer);
# valid files decode the same.
pins=$(
  cat <<'EOF'
libdeflate     1.14-1             debian/pool/main/libd/libdeflate/libdeflate_1.14-1.dsc                    1f82791c5ac5623ed110e09cc991471deebfe4c419414392d1242e122c6f4c19
libjpeg-turbo  1:2.1.5-2          debian/pool/main/libj/libjpeg-turbo/libjpeg-turbo_2.1.5-2.dsc              d718ead0dfbcbc8523665c02a7f7152e31039ded641d022868722623bb3b486d
giflib         5.2.1-2.5+deb12u1  debian/pool/main/g/giflib/giflib_5.2.1-2.5+deb12u1.dsc                     5206a92fd4a057768f429033a3a80bc1e06453f6c60dfec243d8188fa6ade3f4
libwebp        1.2.4-0.2+deb12u1  debian/pool/main/libw/libwebp/libwebp_1.2.4-0.2+deb12u1.dsc                d9ed0b59e2010f255c28d0869fd15b31f9b08aed757bfc91862d43aa9ec1aa99
libzstd        1.5.4+dfsg2-5      debian/pool/main/libz/libzstd/libzstd_1.5.4+dfsg2-5.dsc                    8f602f92b575aa8b5e979196fb6ee82d78f233521dc9636526d3ecba1f63c1b1
xz-utils       5.4.1-1+deb12u2    debian-security/pool/updates/main/x/xz-utils/xz-utils_5.4.1-1+deb12u2.dsc  bffc9917562b5787661379621bb1f7510bf7271b03d8ce4181cebc84b90d3c35
lerc           4.0.0+ds-2         debian/pool/main/l/lerc/lerc_4.0.0+ds-2.dsc                                61c32adc1590f930af4b94b151e6a0a8569ace7d7a4f1961eb049f209b47a417
tiff           4.5.0-6+deb12u4    debian/pool/main/t/tiff/tiff_4.5.0-6+deb12u4.dsc                           b32082304d725936078d687303fcf771c9ecf738b505f9a66a29e8ba282c8615
EOF
)
mirror=http://deb.debian.org

die() {
  echo "windows-codecs.sh: $*" >&2
  exit 1
}
say() { echo "windows-codecs.sh: $*" >&2; }

parent=${1:-${ICONMILL_CODEC_CACHE:-$HOME/.cache/iconmill}}
mkdir -p "$parent"
parent=$(cd "$parent" && pwd -P)
recipe=$(sha256sum "${BASH_SOURCE[0]}" | cut -c1-12)
triplet=x86_64-w64-mingw32
prefix=$parent/codecs-$triplet-$recipe
stamp=$prefix/.complete
if [[ -f $stamp ]]; then
  echo "$prefix"
  exit 0
fi

# One build at a time per parent folder; a run that waited may find the
# prefix done.
exec 9>"$parent/.lock"
flock 9
if [[ -f $stamp ]]; then
  echo "$prefix"
  exit 0
fi

# The -posix compilers: their winpthreads thread model is the one that
# iconmill itself is built with (see cmake/mingw-w64-x86_64.cmake).
need="run scripts/install-deps.sh --windows"
cc=$(command -v $triplet-gcc-posix) || die "no $triplet-gcc-posix: $need"
cxx=$(command -v $triplet-g++-posix) || die "no $triplet-g++-posix: $need"
ar=$(command -v $triplet-ar) || die "no $triplet-ar: $need"
ranlib=$(command -v $triplet-ranlib) || die "no $triplet-ranlib: $need"
for tool in curl dpkg-source cmake ninja make nasm; do
  command -v $tool >/dev/null || die "no $tool: $need"
done
mingw_root=/usr/$triplet
[[ -f $mingw_root/lib/libz.a ]] || die "no $mingw_root/lib/libz.a: $need"

downloads=$parent/downloads
mkdir -p "$downloads"
# Under the lock, a prefix without its stamp and any build folder are the
# leftovers of an interrupted run. The build folder's name is the same on
# every run: nasm writes the start of its source files' paths into objects.
rm -rf "$prefix" "$parent"/.build-*
work=$parent/.build-$recipe
mkdir "$work"
trap 'rm -rf "$work"' EXIT
stage=$work/prefix # renamed to $prefix when complete
mkdir -p "$stage" "$work/src" "$work/log"
: >"$stage/manifest.tsv"
jobs=$(nproc)

# -ffp-contract=off: no fused multiply-adds, which round differently from the
# Linux build's separate multiply and add. -ffile-prefix-map: the temporary
# folder's name (in assert() messages) is left out, as Debian's builds do.
cflags="-O2 -ffp-contract=off -ffile-prefix-map=$work/="
# Only cross-built headers and libraries: this prefix's, then MinGW-w64's.
export PKG_CONFIG_LIBDIR=$stage/lib/pkgconfig:$mingw_root/lib/pkgconfig
export PKG_CONFIG_PATH=
unset PKG_CONFIG_SYSROOT_DIR
toolchain=$work/toolchain.cmake
cat >"$toolchain" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER $cc)
set(CMAKE_CXX_COMPILER $cxx)
set(CMAKE_AR $ar CACHE FILEPATH "")
set(CMAKE_RANLIB $ranlib CACHE FILEPATH "")
set(CMAKE_FIND_ROOT_PATH $stage $mingw_root)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF

# run COMMAND...: the command's output goes to the package's $log; on failure
# its end is shown.
run() {
  if ! "$@" >>"$log" 2>&1; then
    echo "windows-codecs.sh: $name: failed: $*" >&2
    echo "--- last lines of its output:" >&2
    tail -n 40 "$log" >&2
    exit 1
  fi
}

# cmake_configure SOURCE_DIR CMAKE_ARGS...: build type None, as Debian's: the
# flags are $cflags alone (no -O3, no -DNDEBUG). Ninja: CMake's configure
# checks take half the time that they take with Makefiles.
cmake_configure() {
  local dir=$1
  shift
  run cmake -G Ninja -S "$dir" -B "$dir/_build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=None -DCMAKE_C_FLAGS="$cflags" -DCMAKE_CXX_FLAGS="$cflags" \
    -DCMAKE_INSTALL_PREFIX="$stage" -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_PREFIX_PATH="$stage" \
    -DBUILD_SHARED_LIBS=OFF "$@"
}

# cmake_build SOURCE_DIR CMAKE_ARGS...: configures, builds and installs into
# $dest.
cmake_build() {
  cmake_configure "$@"
  run cmake --build "$1/_build" -j"$jobs"
  DESTDIR=$dest run cmake --install "$1/_build"
}

# fetch DSC_PATH SHA256: the verified .dsc and the files that it lists, in
# $downloads (each verified again on every use).
fetch() {
  local base=$mirror/${1%/*} dsc=${1##*/} sum size file listed=0
  get "$base/$dsc" "$downloads/$dsc" "$2" ""
  while read -r sum size file; do
    get "$base/$file" "$downloads/$file" "$sum" "$size"
    listed=$((listed + 1))
  done < <(awk '/^Checksums-Sha256:/ { f = 1; next } /^[^ ]/ { f = 0 } f && NF == 3' "$downloads/$dsc")
  ((listed > 0)) || die "$dsc lists no files"
}

# get URL FILE SHA256 SIZE: FILE, fetched unless a copy with that hash is
# there; a fetched file is moved there only once verified.
get() {
  local url=$1 file=$2 sha=$3 size=$4 part=$work/${2##*/}.part got
  if [[ -f $file && $(sha256sum "$file" | cut -d' ' -f1) == "$sha" ]]; then
    return
  fi
  say "fetching $url"
  curl -fsS --retry 3 -o "$part" "$url" || die "could not fetch $url"
  got=$(stat -c %s "$part")
  [[ -z $size || $got == "$size" ]] || die "$url: $got bytes, not $size"
  got=$(sha256sum "$part" | cut -d' ' -f1)
  [[ $got == "$sha" ]] || die "$url: SHA-256 $got, not $sha"
  mv "$part" "$file"
}

# One function per package: builds $src and installs it into $dest as if into
# the stage ($out is $dest$stage).

build_libdeflate() {
  # 1.14 has no CMake build yet: its Makefile, for the archive alone. For
  # MinGW it names the archive libdeflatestatic.lib; installed as libdeflate.a.
  # Its runtime CPU detection (lib/x86/cpu_features.c) is upstream's default.
  run make -C "$src" -j"$jobs" CC="$cc" AR="$ar" CFLAGS="$cflags" libdeflatestatic.lib
  install -D -m644 "$src/libdeflatestatic.lib" "$out/lib/libdeflate.a"
  install -D -m644 -t "$out/include" "$src/libdeflate.h"
  mkdir -p "$out/lib/pkgconfig"
  sed -e "s|@PREFIX@|$stage|" -e "s|@LIBDIR@|$stage/lib|" -e "s|@INCDIR@|$stage/include|" \
    -e "s|@VERSION@|1.14|" "$src/libdeflate.pc.in" >"$out/lib/pkgconfig/libdeflate.pc"
}

build_libjpeg_turbo() {
  # The libjpeg 6.2 API, as Debian's libjpeg62-turbo (WITH_JPEG8 off), with
  # its SIMD code (nasm), required rather than silently left out, and
  # arithmetic coding, as upstream's and Debian's defaults. No TurboJPEG API.
  # Its own GNUInstallDirs takes a relative libdir as relative to the working
  # folder: an absolute one, as Debian gives it. nasm --reproducible: no time
  # stamp in the objects.
  cmake_build "$src" -DCMAKE_INSTALL_LIBDIR="$stage/lib" -DCMAKE_ASM_NASM_FLAGS=--reproducible \
    -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_JPEG8=OFF -DWITH_JPEG7=OFF \
    -DWITH_SIMD=ON -DREQUIRE_SIMD=ON -DWITH_ARITH_DEC=ON -DWITH_ARITH_ENC=ON -DWITH_TURBOJPEG=OFF
}

build_giflib() {
  # A plain Makefile: only its archive, with the cross compiler. Debian ships
  # libgif.pc from debian/pkgconfig/libgif7.pc.in; so does this prefix.
  run make -C "$src" -j"$jobs" CC="$cc" AR="$ar" OFLAGS="$cflags" libgif.a
  install -D -m644 -t "$out/lib" "$src/libgif.a"
  install -D -m644 -t "$out/include" "$src/gif_lib.h"
  mkdir -p "$out/lib/pkgconfig"
  sed -e "s|^prefix=.*|prefix=$stage|" -e "s|^libdir=.*|libdir=\${prefix}/lib|" \
    -e "s|@VERSION@|5.2.1|" "$src/debian/pkgconfig/libgif7.pc.in" >"$out/lib/pkgconfig/libgif.pc"
}

build_libwebp() {
  # The libraries without the tools, and as Debian with libwebpdemux and
  # libwebpmux. SIMD with runtime CPU detection is upstream's default
  # (WEBP_ENABLE_SIMD); libsharpyuv is still inside libwebp in 1.2.4.
  cmake_build "$src" -DWEBP_ENABLE_SIMD=ON -DWEBP_BUILD_LIBWEBPMUX=ON \
    -DWEBP_BUILD_ANIM_UTILS=OFF -DWEBP_BUILD_CWEBP=OFF -DWEBP_BUILD_DWEBP=OFF -DWEBP_BUILD_GIF2WEBP=OFF \
    -DWEBP_BUILD_IMG2WEBP=OFF -DWEBP_BUILD_VWEBP=OFF -DWEBP_BUILD_WEBPINFO=OFF -DWEBP_BUILD_WEBPMUX=OFF \
    -DWEBP_BUILD_EXTRAS=OFF
}

build_libzstd() {
  # Legacy formats as Debian (ZSTD_LEGACY_SUPPORT); multithreading as
  # upstream's default, with Windows' own threads.
  cmake_build "$src/build/cmake" -DZSTD_BUILD_STATIC=ON -DZSTD_BUILD_SHARED=OFF \
    -DZSTD_BUILD_PROGRAMS=OFF -DZSTD_BUILD_TESTS=OFF -DZSTD_BUILD_CONTRIB=OFF \
    -DZSTD_LEGACY_SUPPORT=ON -DZSTD_MULTITHREAD_SUPPORT=ON
}

build_xz_utils() {
  # liblzma alone (5.4's CMake build would also make xz and xzdec), with
  # threads: Windows Vista's, as its configure script picks for MinGW-w64.
  # That build writes no liblzma.pc: the one of its autotools build.
  cmake_configure "$src"
  run cmake --build "$src/_build" -j"$jobs" --target liblzma
  DESTDIR=$dest run cmake --install "$src/_build" --component liblzma_Development
  grep -q MYTHREAD_VISTA "$src/_build/build.ninja" || die "xz-utils: liblzma built without Windows threads"
  mkdir -p "$out/lib/pkgconfig"
  cat >"$out/lib/pkgconfig/liblzma.pc" <<EOF
prefix=$stage
exec_prefix=\${prefix}
libdir=\${exec_prefix}/lib
includedir=\${prefix}/include

Name: liblzma
Description: General purpose data compression library
URL: https://tukaani.org/xz/
Version: 5.4.1
Cflags: -I\${includedir}
Cflags.private: -DLZMA_API_STATIC
Libs: -L\${libdir} -llzma
EOF
}

build_lerc() {
  # C++: a consumer links the C++ runtime too. Its headers need LERC_STATIC
  # for a static archive (Lerc.pc says so in Cflags.private).
  cmake_build "$src"
}

build_tiff() {
  # Every codec that Debian's libtiff has but JBIG (jbigkit is GPL-2+). No
  # C++ stream interface (tiffxx), tools, tests, contrib or documentation.
  # zlib by its archive: CMake would pick the import library libz.dll.a.
  cmake_build "$src" -Dtiff-tools=OFF -Dtiff-tests=OFF -Dtiff-contrib=OFF -Dtiff-docs=OFF \
    -Dtiff-deprecated=OFF -Dcxx=OFF \
    -Dzlib=ON -Dlibdeflate=ON -Dpixarlog=ON -Djpeg=ON -Dold-jpeg=ON -Djpeg12=OFF -Djbig=OFF \
    -Dlzma=ON -Dzstd=ON -Dwebp=ON -Dlerc=ON \
    -DZLIB_LIBRARY="$mingw_root/lib/libz.a" -DZLIB_INCLUDE_DIR="$mingw_root/include"
  # An option whose library was not found is turned off without an error.
  local headers=("$src/_build/libtiff/tif_config.h" "$src/_build/libtiff/tiffconf.h") have
  for have in ZIP_SUPPORT LIBDEFLATE_SUPPORT PIXARLOG_SUPPORT JPEG_SUPPORT OJPEG_SUPPORT LZMA_SUPPORT \
    ZSTD_SUPPORT WEBP_SUPPORT LERC_SUPPORT; do
    grep -Eq "^#define $have( 1)?\$" "${headers[@]}" || die "tiff: built without $have"
  done
  ! grep -Eq '^#define JBIG_SUPPORT' "${headers[@]}" || die "tiff: built with JBIG"
  # Its Libs.private names archives by their paths: by -l instead, as
  # Debian's libtiff-4.pc.
  sed -i -E "/^Libs.private:/s|$stage/lib/lib([A-Za-z0-9_]+)\\.a|-l\\1|g" "$out/lib/pkgconfig/libtiff-4.pc"
}

# build NAME VERSION DSC_PATH: unpacks (dpkg-source applies Debian's patches)
# and builds one package into $work/dest/NAME. fetch has checked its files, so
# dpkg-source does not (it would warn that it has no keyring). The build_
# functions see its locals.
build() {
  local name=$1 version=$2 start=$SECONDS
  local src=$work/src/$1 log=$work/log/$1.log dest=$work/dest/$1
  local out=$dest$stage
  say "building $name $version"
  run dpkg-source --no-check --no-copy -x "$downloads/${3##*/}" "$src"
  "build_${name//-/_}"
  install -D -m644 "$src/debian/copyright" "$out/copyright/$name"
  say "$name: built in $((SECONDS - start)) s"
}

# merge NAME VERSION: the package's files into the stage, its archives into
# the manifest.
merge() {
  local files=$work/dest/$1$stage archive
  [[ -n $(compgen -G "$files/lib/*.a") ]] || die "$1 installed no archive"
  for archive in "$files"/lib/*.a; do
    printf 'lib/%s\t%s\t%s\n' "${archive##*/}" "$1" "$2" >>"$stage/manifest.tsv"
  done
  cp -a "$files/." "$stage/"
}

# All the sources first, then all packages but tiff side by side (most of
# their time is CMake's configure checks, one at a time), then tiff on them
# all. A row's words are the arguments.
mapfile -t packages <<<"$pins"
for package in "${packages[@]}"; do
  read -ra row <<<"$package"
  fetch "${row[@]:2}"
done
others=("${packages[@]::${#packages[@]}-1}")
pids=()
for package in "${others[@]}"; do
  read -ra row <<<"$package"
  build "${row[@]::3}" &
  pids+=($!)
done
failed=0
for pid in "${pids[@]}"; do
  wait "$pid" || failed=1
done
((failed == 0)) || die "a package failed to build (above)"
for package in "${others[@]}"; do
  read -ra row <<<"$package"
  merge "${row[@]::2}"
done
read -ra row <<<"${packages[-1]}"
build "${row[@]::3}"
merge "${row[@]::2}"

# Programs, manuals and CMake package files are left out: the consumer finds
# the codecs with pkg-config and by archive name, and CMake's package files
# would name the temporary folder.
rm -rf "${stage:?}/bin" "$stage/share" "$stage/lib/cmake" "$stage/doc"
[[ -z $(find "$stage" -iname '*.dll' -o -iname '*.dll.a') ]] || die "a DLL was built"
for archive in libtiff libjpeg libgif libwebp libwebpdemux libdeflate libzstd liblzma libLerc; do
  [[ -f $stage/lib/$archive.a ]] || die "no lib/$archive.a"
  formats=$($triplet-objdump -a "$stage/lib/$archive.a" | sed -n 's/.*file format //p' | sort -u)
  [[ $formats == pe-x86-64 ]] || die "lib/$archive.a holds objects other than x86-64 Windows ones: $formats"
done
for pc in libtiff-4 libjpeg libgif libwebp libwebpdemux libdeflate libzstd liblzma Lerc; do
  [[ -f $stage/lib/pkgconfig/$pc.pc ]] || die "no lib/pkgconfig/$pc.pc"
done
# The prefix moves: each .pc file names it from its own folder.
sed -i "s|$stage|\${pcfiledir}/../..|g" "$stage"/lib/pkgconfig/*.pc
if grep -rlF "$stage" "$stage" >&2; then
  die "the files above name the temporary folder"
fi

mv "$stage" "$prefix"
date -u +%FT%TZ >"$stamp"
say "built $prefix in $SECONDS s"
echo "$prefix"
