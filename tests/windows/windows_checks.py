#!/usr/bin/python3
"""Checks of the Windows build, run under Wine.

Usage: windows_checks.py LINUX_ICONMILL WINDOWS_BUILD_DIR

1. Windows' own readers: every icon that iconmill.exe writes is loaded by
   icon_check.exe with the system icon loader (LoadImageW at each size,
   GetIconInfo, GetDIBits) and with WIC's ICO decoder, and each size must hold
   exactly the pixels that dump_scaled.exe (the same build's decoding and
   scaling) says we meant to write, alpha included.
2. The same input through both builds: every entry of the two icons must
   hold the same pixels, read back with Pillow, since both decode with the
   same code and libraries (compare_builds.py, run beside this, holds them to
   the same bytes on many more inputs).
3. Icons as input: each icon written in 1. converted again by iconmill.exe
   gives the same pixels in every entry (our own ICO reader puts each size
   as drawn), and the Linux build gives the same icon of it.
"""

import os
import subprocess
import sys
import tempfile

from PIL import Image

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from test_pictures import gradient, transparent_disc  # noqa: E402

LINUX_ICONMILL, WIN_DIR = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
WIN = {name: os.path.join(WIN_DIR, *sub) for name, sub in {
    "iconmill": ["iconmill.exe"],
    "dump_scaled": ["tests", "windows", "dump_scaled.exe"],
    "icon_check": ["tests", "windows", "icon_check.exe"],
}.items()}


def wine(*args, cwd):
    return subprocess.run(["wine", *args], cwd=cwd, capture_output=True, text=True, timeout=300,
                          env=dict(os.environ, WINEDEBUG="-all"))


# name -> (writer, must the two builds' icons hold the same pixels?): every
# one, now that both builds decode with the same code.
INPUTS = {
    "disc.png": (lambda p: transparent_disc(512).save(p), True),
    "opaque.png": (lambda p: gradient(300, 300).save(p), True),
    "wide.png": (lambda p: gradient(400, 150).save(p), True),
    "palette.png": (lambda p: transparent_disc(64).convert("RGB").quantize(8).save(p, transparency=0), True),
    "interlaced.png": (lambda p: transparent_disc(97).save(p, interlace=1), True),
    "tiny.png": (lambda p: transparent_disc(5).save(p), True),
    "grey16.png": (lambda p: gradient(90, 90).convert("I").point(lambda v: v * 257).save(p),
                   True),
    "photo.jpg": (lambda p: gradient(400, 300).save(p, quality=90), True),
    "disc.gif": (lambda p: transparent_disc(128).convert("RGB").quantize(16).save(p), True),
    "ünïcødé 图标.png": (lambda p: transparent_disc(64).save(p), True),
}


def entries(ico):
    """Every entry of an icon as (width, height, RGBA bytes), smallest first."""
    with Image.open(ico) as im:
        return [(w, h, im.ico.getimage((w, h)).convert("RGBA").tobytes())
                for w, h in sorted(im.ico.sizes())] if im.format == "ICO" else []


def main():
    failures = 0
    with tempfile.TemporaryDirectory() as work:
        for name, (write, _) in INPUTS.items():
            write(os.path.join(work, name))
        run = wine(WIN["iconmill"], *INPUTS, cwd=work)
        if run.returncode != 0 or run.stderr:
            print(f"FAIL iconmill.exe: status {run.returncode}: {run.stderr}")
            return 1

        for i, name in enumerate(INPUTS):
            # dump_scaled takes its arguments in the ANSI code page: give it
            # a plain name for the same bytes.
            plain = f"input-{i}"
            with open(os.path.join(work, name), "rb") as src, open(os.path.join(work, plain), "wb") as dst:
                dst.write(src.read())
            check = wine(WIN["dump_scaled"], plain, plain, cwd=work)
            if check.returncode == 0:
                check = wine(WIN["icon_check"], name + ".ico", plain, cwd=work)
            ok = check.returncode == 0
            failures += not ok
            print(f"{'ok  ' if ok else 'FAIL'} Windows readers: {name}")
            for line in (check.stdout + check.stderr).splitlines():
                print(f"       {line}")

        for name, (_, must_match) in INPUTS.items():
            linux_copy = os.path.join(work, "linux-" + name)
            with open(os.path.join(work, name), "rb") as src, open(linux_copy, "wb") as dst:
                dst.write(src.read())
            subprocess.run([LINUX_ICONMILL, linux_copy], check=True)
            same = entries(linux_copy + ".ico") == entries(os.path.join(work, name + ".ico"))
            if must_match and not same:
                failures += 1
            verdict = "identical" if same else ("DIFFERENT" if must_match else "different decoders")
            print(f"{'FAIL' if must_match and not same else 'ok  '} Linux vs Windows icon: "
                  f"{name}: {verdict}")

        # Icons as input: each icon iconmill.exe wrote above converts to
        # itself (every size is there, so nothing is scaled), and the Linux
        # build makes the same of it.
        icons = [name + ".ico" for name in INPUTS]
        run = wine(WIN["iconmill"], *icons, cwd=work)
        if run.returncode != 0 or run.stderr:
            print(f"FAIL iconmill.exe on icons: status {run.returncode}: {run.stderr}")
            return 1
        for icon in icons:
            again = os.path.join(work, icon + ".ico")
            same = entries(again) == entries(os.path.join(work, icon))
            linux_copy = os.path.join(work, "linux-again-" + icon)
            with open(os.path.join(work, icon), "rb") as src, open(linux_copy, "wb") as dst:
                dst.write(src.read())
            subprocess.run([LINUX_ICONMILL, linux_copy], check=True)
            alike = entries(linux_copy + ".ico") == entries(again)
            failures += (not same) + (not alike)
            print(f"{'ok  ' if same else 'FAIL'} icon to itself: {icon}")
            print(f"{'ok  ' if alike else 'FAIL'} Linux vs Windows icon of an icon: {icon}")

    print(f"{len(INPUTS) * 4 - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
