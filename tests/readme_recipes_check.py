#!/usr/bin/python3
"""Runs the README's recipes as they are written, and checks what they leave.

Usage: readme_recipes_check.py README.md ICONMILL

Each recipe is the fenced block after a line `<!-- recipe: NAME -->`. A shell
block runs with bash (-e, -o pipefail) in a folder of its own, with ICONMILL's
folder first on PATH, after SETUP[NAME] has made the files it starts from;
CHECK[NAME] then looks at what it left, reading the icons with Pillow. Every
recipe of the README must have a check here and every check a recipe, so a
recipe cannot be added or renamed untested.
"""

import io
import os
import shutil
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

from PIL import Image, ImageDraw

README, ICONMILL = sys.argv[1], str(Path(sys.argv[2]).resolve())
SIZES = [256, 16, 32, 48, 64, 128]


def recipes(path):
    """NAME -> the text of its block."""
    found = {}
    lines = Path(path).read_text(encoding="utf-8").splitlines()
    for i, line in enumerate(lines):
        if line.startswith("<!-- recipe: "):
            name = line[len("<!-- recipe: "):].split(" ")[0]
            assert lines[i + 1].startswith("```"), f"recipe {name}: no block after its mark"
            end = lines.index("```", i + 2)
            found[name] = "\n".join(lines[i + 2:end]) + "\n"
    return found


# ---- Pictures and icons -------------------------------------------------------

def drawing(size, colour):
    """A square of one colour with a transparent corner and a dark mark, so that
    scaled copies differ from it."""
    im = Image.new("RGBA", (size, size), colour + (255,))
    d = ImageDraw.Draw(im)
    d.rectangle([0, 0, size // 4, size // 4], fill=(0, 0, 0, 0))
    d.ellipse([size // 3, size // 3, size * 3 // 4, size * 3 // 4], fill=(20, 20, 20, 255))
    return im


def png_bytes(im):
    out = io.BytesIO()
    im.save(out, "PNG")
    return out.getvalue()


def ico_of_pngs(pictures):
    """An icon whose entries are the pictures' PNGs, in the order given."""
    blobs = [png_bytes(p) for p in pictures]
    head = struct.pack("<HHH", 0, 1, len(blobs))
    offset = 6 + 16 * len(blobs)
    entries = b""
    for p, blob in zip(pictures, blobs):
        w = p.width % 256
        entries += struct.pack("<BBBBHHII", w, w, 0, 0, 1, 32, len(blob), offset)
        offset += len(blob)
    return head + entries + b"".join(blobs)


def entries(path):
    """size -> RGBA picture of each entry of the icon at `path`, as Pillow reads it."""
    with Image.open(path) as im:
        assert im.format == "ICO", f"{path} is {im.format}"
        sizes = sorted(s[0] for s in im.ico.sizes())
        assert sizes == sorted(SIZES), f"{path}: sizes {sizes}"
        return {s: im.ico.getimage((s, s)).convert("RGBA") for s in sizes}


def same(a, b):
    return a.size == b.size and a.tobytes() == b.tobytes()


SVG = """<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 48 48">
<rect x="4" y="4" width="40" height="40" rx="8" fill="#3465a4"/>
<circle cx="24" cy="24" r="10" fill="#fce94f"/></svg>
"""


# ---- What each recipe starts from, and what it must leave ---------------------

def setup_app_icon(d):
    (d / "logo.svg").write_text(SVG)


def check_app_icon(d):
    e = entries(d / "app.ico")
    assert e[256].getpixel((128, 128))[:3] == (252, 233, 79), "the SVG's yellow at the centre"
    assert not (d / "logo.svg.ico").exists()


def setup_app_icon_rc(d):
    (d / "app.ico").write_bytes(run_iconmill_on(d, "logo.png", png_bytes(drawing(300, (200, 0, 0)))))


def run_iconmill_on(d, name, data):
    (d / name).write_bytes(data)
    subprocess.run([ICONMILL, name], cwd=d, check=True)
    return (d / (name + ".ico")).read_bytes()


def compile_rc(d):
    """The .rc line through windres, which reads the icon and fails on a bad one."""
    windres = shutil.which("x86_64-w64-mingw32-windres")
    if not windres:
        return "skipped: x86_64-w64-mingw32-windres is missing (Debian's binutils-mingw-w64-x86-64)"
    subprocess.run([windres, "-i", "recipe.rc", "-O", "coff", "-o", "app.res"], cwd=d, check=True)
    icon = (d / "app.ico").read_bytes()
    res = (d / "app.res").read_bytes()
    # Each entry's bytes become an icon resource of their own.
    count = struct.unpack_from("<H", icon, 4)[0]
    for i in range(count):
        size, offset = struct.unpack_from("<II", icon, 6 + 16 * i + 8)
        assert icon[offset:offset + size] in res, f"entry {i} is not in the compiled resources"
    return ""


def setup_favicon(d):
    (d / "logo.png").write_bytes(png_bytes(drawing(512, (0, 120, 0))))
    (d / "site").mkdir()


def check_favicon(d):
    e = entries(d / "site" / "favicon.ico")
    assert e[16].getpixel((0, 0))[3] == 0 and e[16].getpixel((15, 15))[3] == 255


HAND = {16: (0, 0, 255), 32: (0, 160, 0), 48: (255, 0, 0)}


def setup_refresh(d):
    # Hand-drawn 16, 32 and 48 px entries, each its own colour; the largest
    # (48) is the one the other sizes are scaled from.
    (d / "old.ico").write_bytes(ico_of_pngs([drawing(s, c) for s, c in HAND.items()]))


def check_refresh(d):
    e = entries(d / "old.ico")
    for s, c in HAND.items():
        assert same(e[s], drawing(s, c)), f"the hand-drawn {s} px entry changed"
    assert e[256].getpixel((200, 200))[:3] == HAND[48], "256 px scaled from the 48 px entry"
    # An icon of ours holds every size: converting it again gives it back.
    before = (d / "old.ico").read_bytes()
    subprocess.run([ICONMILL, "old.ico"], cwd=d, check=True)
    assert (d / "old.ico.ico").read_bytes() == before, "converting our own icon changed it"


def setup_hand_drawn(d):
    drawing(256, (200, 100, 0)).save(d / "logo-256.png")
    drawing(16, HAND[16]).save(d / "logo-16.png")
    drawing(32, HAND[32]).save(d / "logo-32.png")


def check_hand_drawn(d):
    e = entries(d / "logo.ico")
    for s in (16, 32):
        assert same(e[s], drawing(s, HAND[s])), f"the hand-drawn {s} px entry changed"
    assert same(e[256], drawing(256, (200, 100, 0))), "the 256 px picture is kept as drawn"
    assert e[48].getpixel((40, 40))[:3] == (200, 100, 0), "48 px scaled from the 256 px picture"


TREE = ["art/a.png", "art/icons/b.png", "art/icons/deep/c.png"]


def setup_tree(d):
    for i, name in enumerate(TREE):
        (d / name).parent.mkdir(parents=True, exist_ok=True)
        drawing(64 + i, (i * 80, 0, 0)).save(d / name)


def check_tree(d, recipe):
    for name in TREE:
        entries(d / (name + ".ico"))
    # A second run, as after adding pictures, converts the pictures again and
    # not the icons; -type f would have taken the icons too.
    bash(recipe, d)
    made = sorted(str(p.relative_to(d)) for p in d.rglob("*.ico"))
    assert made == sorted(n + ".ico" for n in TREE), made
    shutil.copytree(d / "art", d / "typed" / "art")
    subprocess.run("find art -type f -print0 | xargs -0 iconmill", shell=True, cwd=d / "typed",
                   check=True, env=environment())
    assert (d / "typed" / "art" / "a.png.ico.ico").exists(), "the README's warning about -type f"


def setup_rename(d):
    setup_tree(d)
    subprocess.run([ICONMILL] + TREE, cwd=d, check=True)


def check_rename(d):
    made = sorted(str(p.relative_to(d)) for p in d.rglob("*.ico"))
    assert made == sorted(n[:-len(".png")] + ".ico" for n in TREE), made
    for name in TREE:
        entries(d / (name[:-len(".png")] + ".ico"))


def setup_read_only(d):
    for i, name in enumerate(TREE):
        path = d / "shared" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        drawing(40 + i, (0, i * 80, 0)).save(path)
    for p in sorted((d / "shared").rglob("*"), reverse=True):
        p.chmod(0o555 if p.is_dir() else 0o444)
    (d / "shared").chmod(0o555)


def check_read_only(d):
    assert not list((d / "shared").rglob("*.ico")), "an icon was written among the sources"
    assert not [p for p in (d / "icons").rglob("*") if p.is_symlink()], "links left"
    made = sorted(str(p.relative_to(d / "icons")) for p in (d / "icons").rglob("*.ico"))
    assert made == sorted(n[len("art/"):] + ".ico" for n in TREE), made
    for name in TREE:
        e = entries(d / "icons" / (name[len("art/"):] + ".ico"))
        source = Image.open(d / "shared" / name).convert("RGBA")
        assert e[48].getpixel((47, 47)) == source.getpixel((source.width - 1, source.height - 1))


SETUP = {"app-icon": setup_app_icon, "app-icon-rc": setup_app_icon_rc, "favicon": setup_favicon,
         "refresh": setup_refresh, "hand-drawn": setup_hand_drawn, "tree": setup_tree,
         "rename": setup_rename, "read-only": setup_read_only}
CHECK = {"app-icon": check_app_icon, "favicon": check_favicon, "refresh": check_refresh,
         "hand-drawn": check_hand_drawn, "tree": check_tree, "rename": check_rename,
         "read-only": check_read_only}


def environment():
    env = dict(os.environ)
    env["PATH"] = str(Path(ICONMILL).resolve().parent) + os.pathsep + env["PATH"]
    return env


def bash(script, cwd):
    subprocess.run(["bash", "-e", "-o", "pipefail", "-c", script], cwd=cwd, check=True,
                   env=environment())


def main():
    found = recipes(README)
    failures = 0
    if sorted(found) != sorted(SETUP):
        print(f"FAIL the README's recipes {sorted(found)} are not the checked ones {sorted(SETUP)}")
        failures += 1
    for name in sorted(set(found) & set(SETUP)):
        with tempfile.TemporaryDirectory() as tmp:
            d = Path(tmp)
            note = ""
            try:
                SETUP[name](d)
                if name == "app-icon-rc":
                    (d / "recipe.rc").write_text(found[name])
                    note = compile_rc(d)
                else:
                    bash(found[name], d)
                    if name == "tree":
                        check_tree(d, found[name])
                    else:
                        CHECK[name](d)
                print(f"ok   {name}" + (f" ({note})" if note else ""))
            except (AssertionError, subprocess.CalledProcessError, OSError) as e:
                print(f"FAIL {name}: {e}")
                failures += 1
            finally:
                for p in d.rglob("*"):  # the read-only recipe's sources
                    if p.is_dir() and not p.is_symlink():
                        p.chmod(0o755)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
