#!/usr/bin/env bash
# Builds the Debian package from the optimised build in build/ (scripts/test.sh
# makes it first), has lintian check it, and installs it with apt-get into a
# minimal Debian 12 root made with debootstrap, as a user on a fresh machine
# would. There it must convert a folder at once, SVG included; with librsvg
# removed, an SVG must fail with the message that names its package.
# Needs root (debootstrap, chroot) and Debian's package mirror.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --package

fail() {
  echo "test-package.sh: $*" >&2
  exit 1
}

version=$(sed -n 's/^project(iconmill VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
[[ -n $version ]] || fail "no version in CMakeLists.txt's project()"
build=${ICONMILL_BUILD_DIR:-build}
deb=$build/iconmill_${version}_amd64.deb

cmake --build "$build" -j "$(nproc)" --target iconmill man_page debian_changelog dump_formats
# A plain install into a prefix: the program, the manual page and the docs.
prefix=$(mktemp -d)
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/iconmill share/man/man1/iconmill.1.gz share/doc/iconmill/README.md share/doc/iconmill/copyright; do
  [[ -s $prefix/$f ]] || fail "cmake --install put no $f in the prefix"
done
MANWIDTH=80 man -l "$prefix/share/man/man1/iconmill.1.gz" | grep -q "^NAME" || fail "man -l shows no NAME in the installed page"
rm -rf "$prefix"

rm -f "$build"/iconmill_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
[[ -f $deb ]] || fail "cpack wrote no $deb"

# Every tag of severity error or warning fails; overrides carry their reasons
# in packaging/debian/lintian-overrides.
lintian --fail-on error,warning --display-level '>=warning' "$deb" 2> >(grep -v 'running with root privileges' >&2)
echo "lintian: no errors or warnings in $(basename "$deb")"

contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for f in ./usr/bin/iconmill ./usr/share/man/man1/iconmill.1.gz ./usr/share/doc/iconmill/README.md \
  ./usr/share/doc/iconmill/copyright ./usr/share/doc/iconmill/changelog.gz; do
  grep -qx -- "$f" <<<"$contents" || fail "$deb lacks $f"
done
# It recommends the package of every library loaded on demand, as the table of
# formats names them, and libde265.
recommends=$(dpkg-deb -f "$deb" Recommends | tr -d ' ' | tr ',' '\n' | sort)
on_demand=$( ("$build/tests/dump_formats" --on-demand | cut -f3; echo libde265-0) | sort)
[[ $recommends == "$on_demand" ]] || fail "Recommends is $(echo $recommends), not $(echo $on_demand)"
depends=$(dpkg-deb -f "$deb" Depends)
[[ $depends =~ ^libc6\ \(\>=\ [0-9.]+\)$ ]] || fail "Depends is '$depends', not libc6 alone"
# The copyright file quotes each library linked in.
copyright=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/iconmill/copyright)
for lib in libjpeg-turbo giflib libwebp libdeflate zlib tiff glibc; do
  grep -q "^$lib .*, linked into usr/bin/iconmill" <<<"$copyright" || fail "the copyright file lacks $lib"
done

# A fresh Debian 12 root, made once and kept as a tarball.
work=/var/tmp/iconmill-package
mkdir -p "$work"
base=/var/tmp/fresh-machine/bookworm-minbase.tgz
if [[ ! -f $base ]]; then
  base=$work/bookworm-minbase.tgz
  if [[ ! -f $base ]]; then
    tmp=$(mktemp -d "$work/base.XXXX")
    echo "making a minimal Debian 12 root (once; kept as $base)"
    debootstrap --variant=minbase bookworm "$tmp" >"$work/debootstrap.log" 2>&1 ||
      fail "debootstrap failed: see $work/debootstrap.log"
    tar -C "$tmp" -czf "$base.tmp" . && mv "$base.tmp" "$base" && rm -rf "$tmp"
  fi
fi
root=$(mktemp -d "$work/root.XXXX")
cleanup() {
  umount "$root/proc" 2>/dev/null || true
  umount "$root/dev" 2>/dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT
tar -C "$root" -xzf "$base"
cp /etc/resolv.conf "$root/etc/"
mount --bind /dev "$root/dev"
mount -t proc proc "$root/proc"
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root bash -c "$1"; }
# apt-get's own chatter (debconf, its sandbox user) goes to a log, shown if it fails.
apt_in_root() {
  in_root "DEBIAN_FRONTEND=noninteractive apt-get $1" >"$work/apt.log" 2>&1 || {
    cat "$work/apt.log" >&2
    fail "apt-get $1 failed in the fresh root"
  }
}

mkdir -p "$root/home/user/pictures/sub"
cp "$deb" "$root/tmp/"
cp samples/logo.png "$root/home/user/pictures/logo.png"
cp samples/logo.png "$root/home/user/pictures/sub/logo copy.png"
cat >"$root/home/user/pictures/mark.svg" <<'EOF'
<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64"><circle cx="32" cy="32" r="30" fill="#2a7"/></svg>
EOF

apt_in_root "update -q"
# As the README says to install it: apt-get brings the recommended libraries too.
apt_in_root "install -y -q /tmp/$(basename "$deb")"
in_root 'command -v iconmill' | grep -qx /usr/bin/iconmill || fail "iconmill is not on PATH after installing"
for lib in $recommends; do
  in_root "dpkg-query -W -f='\${Status}' $lib" | grep -q 'install ok installed' || fail "apt-get did not install $lib"
done
in_root 'cd /home/user && find pictures \( -name "*.png" -o -name "*.svg" \) -print0 | xargs -0 iconmill'
for f in logo.png.ico "sub/logo copy.png.ico" mark.svg.ico; do
  [[ -s $root/home/user/pictures/$f ]] || fail "no icon $f after the batch"
done
/usr/bin/python3 - "$root/home/user/pictures" <<'EOF'
import sys
from PIL import Image
for name in ["logo.png.ico", "mark.svg.ico"]:
    with Image.open(f"{sys.argv[1]}/{name}") as ico:
        sizes = sorted(ico.info["sizes"])
        assert sizes == [(s, s) for s in (16, 32, 48, 64, 128, 256)], (name, sizes)
EOF
in_root 'test -s /usr/share/man/man1/iconmill.1.gz && test -s /usr/share/doc/iconmill/copyright'

# Without a recommended library: the PNG still converts, the SVG names its package.
apt_in_root "remove -y -q librsvg2-2"
rm "$root/home/user/pictures/logo.png.ico" "$root/home/user/pictures/mark.svg.ico"
set +e
stderr=$(in_root 'cd /home/user/pictures && iconmill logo.png mark.svg' 2>&1 >/dev/null)
status=$?
set -e
[[ $status -eq 1 ]] || fail "without librsvg: exit status $status, not 1"
[[ -f $root/home/user/pictures/logo.png.ico ]] || fail "without librsvg the PNG was not converted"
[[ ! -e $root/home/user/pictures/mark.svg.ico ]] || fail "an icon was written for the SVG without librsvg"
grep -q "^iconmill: mark.svg: cannot load the library for this format: SVG is drawn with librsvg: install Debian's package librsvg2-2 " <<<"$stderr" ||
  fail "without librsvg the message was: $stderr"
echo "package: installed in a fresh Debian 12 root with apt-get, converted a folder of PNG and SVG files, and named librsvg2-2 once it was removed"
