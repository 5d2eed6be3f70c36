#!/usr/bin/python3
"""Draws doc/showcase.png, the README's picture: the icons that iconmill,
ImageMagick and Pillow make of the same two pictures, every entry decoded
back from the .ico file that the tool wrote.

Run with Debian's /usr/bin/python3 (it needs python3-pil); scripts/install-deps.sh
--bench installs it and everything else used here (imagemagick, librsvg2-bin,
tango-icon-theme, python-matplotlib-data, fonts-dejavu-core).

  /usr/bin/python3 bench/showcase.py [--iconmill PATH] [--out DIR] [--output PNG]

The pictures:
- Tango's places/folder.svg (tango-icon-theme, public domain): gradients,
  thin stripes and a soft translucent shadow, a 48 px document. iconmill and
  ImageMagick are given the SVG itself, as their users give it (ImageMagick
  as Debian installs it draws it through its rsvg-convert delegate at the
  document's 48 px, then resizes that drawing). Pillow reads no SVG, so it is
  given the 256 px PNG that `rsvg-convert -w 256 -h 256` draws of it: the
  export a Pillow user makes for an icon whose largest entry is 256 px.
- A photograph: matplotlib's sample_data/grace_hopper.jpg, 512 x 600, from
  Debian's python-matplotlib-data (its copyright file puts it under
  matplotlib's licence; the picture is the official US Navy portrait of
  Commodore Grace M. Hopper, 1984, a work of the US government and so in the
  public domain), cropped here to the square 432 x 432 at (40, 0) and written
  as the one PNG that all three tools get.

The peers, as their users run them:
  convert IN -define icon:auto-resize=256,128,64,48,32,16 OUT.ico
  Image.open(IN).save(OUT.ico, sizes=[(256, 256), (128, 128), ..., (16, 16)])
Pillow's save runs in a process of its own, as a user's script would.

Every entry shown is read back from the tool's .ico by Pillow's ICO reader
(IcoFile.getimage((s, s)), which must give s x s) and composited unscaled on
the light page or the dark background; an enlarged copy is that same entry
scaled by an integer factor with nearest neighbour. What is shown is what fits
under the size limit (a PNG of a 256 px photo entry alone is some 115 KB):
the icon's six entries at 1:1 on the light page, all but the 256 px one on
the dark background too, and its 32 and 16 px entries enlarged on both; the
photo, which is opaque, on the page only: its 48, 32 and 16 px entries at 1:1
and the 32 and 16 px ones enlarged.

The picture is saved by Pillow as an 8-bit RGB PNG with optimize=True (never
a palette, which would change the pixels being compared); it is printed with
its size, and refused (doc/showcase.png left as it was) at 200 KB or more. The
same inputs and tools give the same picture. Work files go to
bench/out/showcase/ (git ignores bench/out/) or to --out.
"""

import argparse
import shutil
import subprocess
import sys
from pathlib import Path

from PIL import Image, ImageDraw, ImageFont

ROOT = Path(__file__).resolve().parent.parent
SIZES = (256, 128, 64, 48, 32, 16)
SVG_SOURCE = Path("/usr/share/icons/Tango/scalable/places/folder.svg")
PHOTO_SOURCE = Path("/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg")
PHOTO_CROP = (40, 0, 472, 432)
PILLOW_SVG_RENDER = 256  # the size of the rsvg-convert PNG that Pillow gets
FONT_DIR = Path("/usr/share/fonts/truetype/dejavu")
LIMIT = 200_000  # bytes

TOOLS = ("iconmill", "ImageMagick", "Pillow")
PAGE = (246, 246, 246)
DARK = (38, 40, 44)
INK = (34, 34, 34)
GREY_INK = (110, 110, 110)

# Geometry, in pixels of the picture, which stays narrower than a README's
# column so that a browser shows it at 1:1.
MARGIN = 12
LABEL_W = 100  # the tool names' column
GAP = 10  # between cells, and a background's margin around them
LINE_GAP = 4  # between the light and the dark line of a band
ROW_GAP = 12  # between the icon's bands
ON_DARK = (128, 64, 48, 32, 16)  # the icon's 1:1 entries also shown on the dark background
ENLARGED = ((32, 3), (16, 6))  # (size, factor): 96 px each
PHOTO_1_TO_1 = (48, 32, 16)

SAVE_ICO = """import sys
from PIL import Image
Image.open(sys.argv[1]).save(sys.argv[2], sizes=[(s, s) for s in map(int, sys.argv[3:])])
"""


def fail(msg):
    sys.exit(f"showcase.py: {msg}")


def run(argv, cwd):
    r = subprocess.run(argv, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       text=True, errors="replace")
    if r.returncode != 0:
        lines = r.stdout.strip().splitlines()
        fail(f"{' '.join(map(str, argv))}: exit {r.returncode}: {lines[-1] if lines else ''}")


def make_icons(iconmill, work):
    """Gives each tool its copy of the two inputs in a folder of its own under
    work and has it write their icons; returns {tool: {"svg": ico, "photo": ico}}."""
    icons = {}
    with Image.open(PHOTO_SOURCE) as im:
        photo = im.convert("RGB").crop(PHOTO_CROP)
    for tool in TOOLS:
        d = work / tool
        if d.exists():
            shutil.rmtree(d)
        d.mkdir(parents=True)
        shutil.copyfile(SVG_SOURCE, d / "folder.svg")
        photo.save(d / "photo.png")
        icons[tool] = {"svg": d / "folder.svg.ico", "photo": d / "photo.png.ico"}

    run([str(iconmill), "folder.svg", "photo.png"], work / "iconmill")

    auto = "icon:auto-resize=" + ",".join(map(str, SIZES))
    for name in ("folder.svg", "photo.png"):
        run(["convert", name, "-define", auto, name + ".ico"], work / "ImageMagick")

    d, n = work / "Pillow", str(PILLOW_SVG_RENDER)
    run(["rsvg-convert", "-w", n, "-h", n, "folder.svg", "-o", f"folder-{n}.png"], d)
    for src, ico in ((f"folder-{n}.png", "folder.svg.ico"), ("photo.png", "photo.png.ico")):
        run([sys.executable, "-c", SAVE_ICO, src, ico, *map(str, SIZES)], d)
    return icons


def read_entries(path):
    """Every size's entry of the icon at path as Pillow decodes it, in RGBA."""
    out = {}
    with Image.open(path) as ico:
        if ico.format != "ICO":
            fail(f"{path}: Pillow reads it as {ico.format}, not ICO")
        for s in SIZES:
            im = ico.ico.getimage((s, s))
            if im.size != (s, s):
                fail(f"{path}: the {s} px entry is {im.size[0]} x {im.size[1]}")
            out[s] = im.convert("RGBA")
    return out


def font(bold, size):
    """DejaVu Sans, or Pillow's own bitmap font where it is missing."""
    name = "DejaVuSans-Bold.ttf" if bold else "DejaVuSans.ttf"
    try:
        return ImageFont.truetype(str(FONT_DIR / name), size)
    except OSError:
        return ImageFont.load_default()


class Canvas:
    def __init__(self, width, height):
        self.im = Image.new("RGBA", (width, height), PAGE + (255,))
        self.draw = ImageDraw.Draw(self.im)
        # Text without anti-aliasing (DejaVu is hinted for it): its grey edges
        # would take a sixth of the file.
        self.draw.fontmode = "1"
        self.title_font = font(True, 13)
        self.label_font = font(True, 12)
        self.small_font = font(False, 11)

    def rect(self, x, y, w, h, colour):
        self.draw.rectangle((x, y, x + w - 1, y + h - 1), fill=colour + (255,))

    def paste(self, entry, x, y, scale=1):
        """Composites entry, enlarged scale times by nearest neighbour, with
        its top left corner at (x, y)."""
        if scale != 1:
            entry = entry.resize((entry.width * scale, entry.height * scale), Image.NEAREST)
        self.im.alpha_composite(entry, (x, y))

    def text(self, x, y, s, fnt, colour=INK, centre_x=False, centre_y=False):
        """Text whose left edge (or centre) is at x and whose top (or middle)
        is at y; placed from its box, which Pillow's bitmap font has too."""
        box = self.draw.textbbox((0, 0), s, font=fnt)
        if centre_x:
            x -= (box[0] + box[2]) // 2
        if centre_y:
            y -= (box[1] + box[3]) // 2
        self.draw.text((x, y), s, font=fnt, fill=colour)

    def size_label(self, x, y, w, size, scale):
        s = f"{size}" if scale == 1 else f"{size} \u00d7{scale}"
        self.text(x + w // 2, y, s, self.small_font, GREY_INK, centre_x=True)


def layout(c, entries):
    """Draws the picture on canvas c, or only measures it when c is None;
    returns (width, height). Every tool's row has the same cells at the same
    places."""
    right = 0  # the right edge of what is drawn, for the picture's width
    y = MARGIN

    def heading(text, *sub):
        nonlocal y
        if c:
            c.text(MARGIN, y, text, c.title_font)
            for i, line in enumerate(sub):
                c.text(MARGIN, y + 17 + 14 * i, line, c.small_font, GREY_INK)
        y += 22 + 14 * len(sub)

    def tool_label(tool, top, height):
        if c:
            c.text(MARGIN, top + height // 2, tool, c.label_font, centre_y=True)

    # The icon at 1:1. Each tool's band: the 256 px entry on the page, then
    # the others in a light line over a dark line.
    heading("Tango's folder.svg: every entry at 1:1, decoded from each tool's .ico",
            "ImageMagick draws the SVG at its 48 px document size and resizes; Pillow is given "
            f"rsvg-convert's {PILLOW_SVG_RENDER} px PNG.")
    x256 = MARGIN + LABEL_W
    xs = x256 + 256 + 2 * GAP
    small = SIZES[1:]
    line_h = 128
    dark_h = line_h
    xcell = {}
    x = xs + GAP
    for s in small:
        xcell[s] = x
        x += s + GAP
    right = max(right, x)
    xdark = min(xcell[s] for s in ON_DARK) - GAP
    if c:
        c.size_label(x256, y, 256, 256, 1)
        for s in small:
            c.size_label(xcell[s], y, s, s, 1)
    y += 16
    for tool in TOOLS:
        e = entries[tool]["svg"]
        tool_label(tool, y, 256)
        if c:
            c.paste(e[256], x256, y)
            c.rect(xdark, y + line_h + LINE_GAP, right - xdark, dark_h, DARK)
            for s in small:
                c.paste(e[s], xcell[s], y + (line_h - s) // 2)
                if s in ON_DARK:
                    c.paste(e[s], xcell[s], y + line_h + LINE_GAP + (dark_h - s) // 2)
        y += max(256, line_h + LINE_GAP + dark_h) + ROW_GAP
    y += 8

    def grid(artwork, groups):
        """One row per tool: groups of cells side by side, each group on its
        background (None: the page); a cell is (size, factor), centred on the
        row's height."""
        nonlocal y, right
        row_h = max(s * k for _, cells in groups for s, k in cells)
        places = []  # (x, size, factor)
        spans = []  # (x, width, background) of each group with one
        x = MARGIN + LABEL_W
        for bg, cells in groups:
            x0 = x
            if bg is not None:
                x += GAP
            for s, k in cells:
                places.append((x, s, k))
                x += s * k + GAP
            if bg is None:
                x -= GAP
            else:
                spans.append((x0, x - x0, bg))
            right = max(right, x)
            x += 2 * GAP
        if c:
            for x, s, k in places:
                c.size_label(x, y, s * k, s, k)
        y += 16 + GAP
        for tool in TOOLS:
            e = entries[tool][artwork]
            tool_label(tool, y, row_h)
            if c:
                for x0, w, bg in spans:
                    c.rect(x0, y - GAP, w, row_h + 2 * GAP, bg)
                for x, s, k in places:
                    c.paste(e[s], x, y + (row_h - s * k) // 2, k)
            y += row_h + 2 * GAP + LINE_GAP
        y += 16

    heading("The same icons' 32 and 16 px entries, enlarged by nearest neighbour")
    grid("svg", [(None, ENLARGED), (DARK, ENLARGED)])

    heading("A photo's 48, 32 and 16 px entries at 1:1, then enlarged",
            "Grace Hopper, US Navy portrait, 1984 (public domain), as a 432 px square PNG")
    grid("photo", [(None, [(s, 1) for s in PHOTO_1_TO_1]), (None, ENLARGED)])
    return right + MARGIN, y - 16 - LINE_GAP - GAP + MARGIN


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--iconmill", type=Path, default=ROOT / "build" / "iconmill")
    ap.add_argument("--out", type=Path, default=ROOT / "bench" / "out" / "showcase",
                    help="work folder")
    ap.add_argument("--output", type=Path, default=ROOT / "doc" / "showcase.png")
    args = ap.parse_args()

    for need in (SVG_SOURCE, PHOTO_SOURCE):
        if not need.exists():
            fail(f"{need} is missing: run scripts/install-deps.sh --bench")
    for prog in ("convert", "rsvg-convert"):
        if not shutil.which(prog):
            fail(f"{prog} is missing: run scripts/install-deps.sh --bench")
    if not args.iconmill.is_file():
        fail(f"{args.iconmill} is missing: build it, or give --iconmill PATH")

    work = args.out.resolve()
    icons = make_icons(args.iconmill.resolve(), work)
    entries = {t: {k: read_entries(p) for k, p in icons[t].items()} for t in TOOLS}

    w, h = layout(None, entries)
    canvas = Canvas(w, h)
    layout(canvas, entries)
    draft = work / "showcase.png"
    canvas.im.convert("RGB").save(draft, optimize=True)
    size = draft.stat().st_size
    print(f"{draft}: {w} x {h}, {size} bytes ({size / 1000:.1f} KB)")
    if size >= LIMIT:
        fail(f"{size} bytes is not under {LIMIT}: {args.output} is left as it was")
    args.output.parent.mkdir(parents=True, exist_ok=True)
    shutil.copyfile(draft, args.output)
    print(f"wrote {args.output}")


if __name__ == "__main__":
    main()
