#!/usr/bin/env bash
# Fetches, for the Windows build, libvips-42.dll: the self-contained Windows
# build of libvips (with librsvg, cairo, pango, fontconfig and libheif with
# aom inside) that the npm registry's package @img/sharp-libvips-win32-x64
# ships for this purpose, at a pinned version checked against its integrity
# hash; and the licence texts of what is inside it, from the copyright files
# of the matching Debian source packages (pinned by the SHA-256 of their
# .dsc, whose own checksums cover the Debian tarball the file is taken from).
# iconmill.exe's drawing worker loads the DLL when an SVG or AVIF arrives.
#
# Usage: scripts/windows-libvips.sh [PARENT]
#   PARENT defaults to ${ICONMILL_CODEC_CACHE:-$HOME/.cache/iconmill}.
#
# Makes PARENT/libvips-win32-x64-HASH (HASH: a short hash of this file) and
# prints its absolute path as the last line of stdout (progress goes to
# stderr); a folder whose stamp exists is reused at once. It holds
# libvips-42.dll, versions.json and README.md (the package's list of the
# libraries inside and their licences), manifest.tsv (each library inside,
# its version there, and the Debian source package whose copyright file
# stands for it, tab-separated) and copyright/SOURCE.txt.
set -euo pipefail

package=@img/sharp-libvips-win32-x64
version=1.3.3
integrity=sha512-+fifUVFjUSDG0J9GU4oGHVy2XkzPQr4ho0IyWGqn9UVwi087zMjiq8vknVjg09cybjgrVWsFsajUJCe4Wmf0hA==
tarball=https://registry.npmjs.org/$package/-/sharp-libvips-win32-x64-$version.tgz

# The libraries that versions.json lists, each with the Debian 12 source
# package whose debian/copyright states its licence ("-" where Debian has
# none: the package's README.md names its licence). Debian's versions are
# older than the ones inside the DLL; the licences are the same. mozjpeg is
# libjpeg-turbo's fork under libjpeg-turbo's licences, zlib-ng zlib's under
# zlib's.
libraries=$(
  cat <<'EOF'
aom            aom
archive        libarchive
cairo          cairo
cgif           cgif
exif           libexif
expat          expat
ffi            libffi
fontconfig     fontconfig
freetype       freetype
fribidi        fribidi
glib           glib2.0
harfbuzz       harfbuzz
heif           libheif
highway        highway
imagequant     libimagequant
lcms           lcms2
mozjpeg        libjpeg-turbo
pango          pango1.0
pixman         pixman
png            libpng1.6
proxy-libintl  -
rsvg           librsvg
tiff           tiff
uhdr           -
vips           vips
webp           libwebp
xml2           libxml2
zlib-ng        zlib
EOF
)
# Debian source package, version, .dsc path under http://deb.debian.org/ and
# the .dsc's SHA-256: Debian 12's, but for cgif, whose 0.3.0-1 tarball the
# mirror does not serve (Debian 13's 0.5.0-1 is nearer the DLL's 0.5.3). For
# pixman, whose Debian diff the mirror does not serve, a binary package of
# that source and its SHA-256 instead: the same copyright file is in it.
sources=$(
  cat <<'EOF'
aom            3.6.0-1+deb12u2          debian/pool/main/a/aom/aom_3.6.0-1+deb12u2.dsc                          3d538ea2182aa36c1fd9ff6a115b1ee129a2eedf885a1fdacd3325ff9c052d63
cairo          1.16.0-7                 debian/pool/main/c/cairo/cairo_1.16.0-7.dsc                             96b21b7b9c9ab4ae689b1191830b53d0b3c38e5664105c36a3c39dee6bcf29a4
cgif           0.5.0-1                  debian/pool/main/c/cgif/cgif_0.5.0-1.dsc                                aba0bf03cf185b5802b5cd5cfad5c249418f5d541dd6e31a68d7885c74e4e97b
expat          2.5.0-1+deb12u2          debian/pool/main/e/expat/expat_2.5.0-1+deb12u2.dsc                      6fc87dbd01f49999ed368cfb37c08d35e41348dda2281d60642f3aa14cb77e32
fontconfig     2.14.1-4                 debian/pool/main/f/fontconfig/fontconfig_2.14.1-4.dsc                   8bb59d9c96ff8ef77df06dc65273fa398bf248f7e2448a8314989ec01ce74a58
freetype       2.12.1+dfsg-5+deb12u4    debian/pool/main/f/freetype/freetype_2.12.1+dfsg-5+deb12u4.dsc          eead829b4bc79107e8e79c4da006110dffe264f9d48b3ba02f76cf7e84b64389
fribidi        1.0.8-2.1                debian/pool/main/f/fribidi/fribidi_1.0.8-2.1.dsc                        7efd56752103ca3ea6190bbc3ee49b613bc131cd7551fb64c6e9d233d4496553
glib2.0        2.74.6-2+deb12u9         debian/pool/main/g/glib2.0/glib2.0_2.74.6-2+deb12u9.dsc                 bd8e8cd8d251c2365a02258bf4d6c44721289ac44c3a2477c140ce253bdb4b41
harfbuzz       6.0.0+dfsg-3             debian/pool/main/h/harfbuzz/harfbuzz_6.0.0+dfsg-3.dsc                   a03b89402656feb6e9b1439f69b55f3cfbd7b1c70a71e18819f0396d1a6fd607
highway        1.0.3-3+deb12u1          debian/pool/main/h/highway/highway_1.0.3-3+deb12u1.dsc                  e85a23bede87aaf121fc530d30ccfa30d0d9e5620ea51736578620e5d3245401
lcms2          2.14-2+deb12u1           debian/pool/main/l/lcms2/lcms2_2.14-2+deb12u1.dsc                       8328883a2b25ac3017bdacd1b1b1b60a3ae1f1e68a7e92d94b03060274cd10c5
libarchive     3.6.2-1+deb12u4          debian/pool/main/liba/libarchive/libarchive_3.6.2-1+deb12u4.dsc         ab90e3b9c8b525255d4c33775f5db94ae97044d5e7e9507f1034b2c300182b48
libexif        0.6.24-1+deb12u1         debian/pool/main/libe/libexif/libexif_0.6.24-1+deb12u1.dsc              966c6129c35f398ec868398e126496764c3afabe5f3ec3e8b7f1eba61144b4f6
libffi         3.4.4-1                  debian/pool/main/libf/libffi/libffi_3.4.4-1.dsc                         21c9ef156b6766535cb014e0765142c8104ffbcd73f003ecfa80cfb314baa4f0
libheif        1.15.1-1+deb12u1         debian/pool/main/libh/libheif/libheif_1.15.1-1+deb12u1.dsc              e89ce8b9cefe4a72050d2076e0d63206eab20d7b2b8bb699ae576e89073143f3
libimagequant  2.17.0-1                 debian/pool/main/libi/libimagequant/libimagequant_2.17.0-1.dsc          291adb19e38f80f1c7994977c24c9128d700a9be29970b29d6b250a63fe8607f
libjpeg-turbo  1:2.1.5-2                debian/pool/main/libj/libjpeg-turbo/libjpeg-turbo_2.1.5-2.dsc           d718ead0dfbcbc8523665c02a7f7152e31039ded641d022868722623bb3b486d
libpng1.6      1.6.39-2+deb12u5         debian/pool/main/libp/libpng1.6/libpng1.6_1.6.39-2+deb12u5.dsc          7b86211030a34deb6b0a2cd7e1d9db0fe92443fd30cab537fb89b1e7f7c9f188
librsvg        2.54.7+dfsg-1~deb12u1    debian/pool/main/libr/librsvg/librsvg_2.54.7+dfsg-1~deb12u1.dsc         87925d4b6f5f1a8b5fc8e069d69322d4ac70694408490091c05737b97ba938ca
libwebp        1.2.4-0.2+deb12u1        debian/pool/main/libw/libwebp/libwebp_1.2.4-0.2+deb12u1.dsc             d9ed0b59e2010f255c28d0869fd15b31f9b08aed757bfc91862d43aa9ec1aa99
libxml2        2.9.14+dfsg-1.3~deb12u6  debian/pool/main/libx/libxml2/libxml2_2.9.14+dfsg-1.3~deb12u6.dsc       d86ce3efb1b75d2781f72f5cdd187474c148a915d610295c85162681bb070a65
pango1.0       1.50.12+ds-1             debian/pool/main/p/pango1.0/pango1.0_1.50.12+ds-1.dsc                   596e06d288dbdcafcf08fb43201055d6f86a9a66911c7aa28112da781353489b
pixman         0.42.2-1                 debian/pool/main/p/pixman/libpixman-1-0_0.42.2-1_amd64.deb              9ed75ef81b6b1eba9e1357f8b0ce01d31112b0e07b2b685bee2cf627a8932892
tiff           4.5.0-6+deb12u4          debian/pool/main/t/tiff/tiff_4.5.0-6+deb12u4.dsc                        b32082304d725936078d687303fcf771c9ecf738b505f9a66a29e8ba282c8615
vips           8.14.1-3+deb12u3         debian/pool/main/v/vips/vips_8.14.1-3+deb12u3.dsc                       d7daff8b30d58c553b9130a7a7ebdcef73d095cb7b0fc082fd12afa385f2798f
zlib           1:1.2.13.dfsg-1          debian/pool/main/z/zlib/zlib_1.2.13.dfsg-1.dsc                          3fa1e6b2fc525062aa88207dda52fed8e045373c809d362fe8a2bfbf7cf515a8
EOF
)
mirror=http://deb.debian.org

die() {
  echo "windows-libvips.sh: $*" >&2
  exit 1
}
say() { echo "windows-libvips.sh: $*" >&2; }

parent=${1:-${ICONMILL_CODEC_CACHE:-$HOME/.cache/iconmill}}
mkdir -p "$parent"
parent=$(cd "$parent" && pwd -P)
recipe=$(sha256sum "${BASH_SOURCE[0]}" | cut -c1-12)
out=$parent/libvips-win32-x64-$recipe
stamp=$out/.complete
if [[ -f $stamp ]]; then
  echo "$out"
  exit 0
fi
exec 9>"$parent/.lock-libvips"
flock 9
if [[ -f $stamp ]]; then
  echo "$out"
  exit 0
fi
for tool in curl tar dpkg-deb sha256sum sha512sum base64 od; do
  command -v $tool >/dev/null || die "no $tool: run scripts/install-deps.sh --windows"
done

downloads=$parent/downloads
mkdir -p "$downloads"
rm -rf "$out" "$parent"/.libvips-*
work=$parent/.libvips-$recipe
mkdir "$work"
trap 'rm -rf "$work"' EXIT
stage=$work/out
mkdir -p "$stage/copyright"

# The registry's integrity string is the tarball's SHA-512 in base64.
sha512=$(echo "${integrity#sha512-}" | base64 -d | od -An -v -tx1 | tr -d ' \n')
tgz=$downloads/sharp-libvips-win32-x64-$version.tgz
if [[ ! -f $tgz || $(sha512sum "$tgz" | cut -d' ' -f1) != "$sha512" ]]; then
  say "fetching $tarball"
  # The registry is served over HTTPS only. Where this machine does not
  # trust the certificate it is shown (a proxy's own, as inside a fresh root
  # behind an inspecting proxy), the download is still safe to take: what
  # is taken is what the SHA-512 below pins, whoever served it.
  if ! curl -fsS --retry 3 -o "$tgz.part" "$tarball"; then
    say "fetching it again without checking the server's certificate; its SHA-512 is checked"
    curl -fsS --retry 3 --insecure -o "$tgz.part" "$tarball" || die "could not fetch $tarball"
  fi
  got=$(sha512sum "$tgz.part" | cut -d' ' -f1)
  [[ $got == "$sha512" ]] || die "$tarball: SHA-512 $got, not $sha512 ($integrity)"
  mv "$tgz.part" "$tgz"
fi
tar -xzf "$tgz" -C "$work" package/lib/libvips-42.dll package/versions.json package/README.md
mv "$work/package/lib/libvips-42.dll" "$work/package/versions.json" "$work/package/README.md" "$stage/"

# get URL FILE SHA256: FILE, fetched unless a copy with that hash is there.
get() {
  local url=$1 file=$2 sha=$3 part=$work/${2##*/}.part got
  if [[ -f $file && $(sha256sum "$file" | cut -d' ' -f1) == "$sha" ]]; then
    return
  fi
  say "fetching $url"
  curl -fsS --retry 3 -o "$part" "$url" || die "could not fetch $url"
  got=$(sha256sum "$part" | cut -d' ' -f1)
  [[ $got == "$sha" ]] || die "$url: SHA-256 $got, not $sha"
  mv "$part" "$file"
}

# Each source's debian/copyright, from the Debian tarball its .dsc lists, or
# as installed by a binary package of it.
while read -r name debian_version path sha; do
  base=$mirror/${path%/*}
  file=${path##*/}
  get "$base/$file" "$downloads/$file" "$sha"
  if [[ $file == *.deb ]]; then
    dpkg-deb --fsys-tarfile "$downloads/$file" | tar -x -C "$work" --wildcards './usr/share/doc/*/copyright'
    mv "$work"/usr/share/doc/*/copyright "$stage/copyright/$name.txt"
    rm -rf "$work/usr"
  else
    read -r sum _ tarball < <(awk '/^Checksums-Sha256:/ { f = 1; next } /^[^ ]/ { f = 0 }
      f && NF == 3 && $3 ~ /\.debian\.tar\.[a-z0-9]+$/' "$downloads/$file")
    [[ -n ${tarball:-} ]] || die "$file lists no Debian tarball"
    get "$base/$tarball" "$downloads/$tarball" "$sum"
    tar -xf "$downloads/$tarball" -C "$work" debian/copyright || die "$tarball has no debian/copyright"
    mv "$work/debian/copyright" "$stage/copyright/$name.txt"
  fi
  printf -v "version_$(echo "$name" | tr -c 'a-zA-Z0-9\n' _)" '%s' "$debian_version"
done <<<"$sources"

# The manifest: each library inside, its version there (versions.json), and
# the Debian source and version whose copyright file stands for it.
: >"$stage/manifest.tsv"
while read -r library source; do
  inside=$(sed -n "s/^ *\"$library\": \"\\([^\"]*\\)\".*/\\1/p" "$stage/versions.json")
  [[ -n $inside ]] || die "versions.json does not list $library"
  debian_version=-
  if [[ $source != - ]]; then
    var=version_$(echo "$source" | tr -c 'a-zA-Z0-9\n' _)
    debian_version=${!var:-}
    [[ -n $debian_version ]] || die "no pinned source $source for $library"
  fi
  printf '%s\t%s\t%s\t%s\n' "$library" "$inside" "$source" "$debian_version" >>"$stage/manifest.tsv"
done <<<"$libraries"
# Every library inside is listed here, and nothing more.
listed=$(cut -f1 "$stage/manifest.tsv" | sort | tr '\n' ' ')
inside=$(sed -n 's/^ *"\([^"]*\)": .*/\1/p' "$stage/versions.json" | sort | tr '\n' ' ')
[[ $listed == "$inside" ]] || die "versions.json lists: $inside; this script: $listed"

touch "$stage/.complete"
mv "$stage" "$out"
echo "$out"
