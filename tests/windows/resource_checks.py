#!/usr/bin/python3
"""Checks of iconmill.exe's resources, read with icoutils' wrestool and,
under Wine, with Windows' icon loader.

Usage: resource_checks.py ICONMILL_EXE LINUX_ICONMILL

ICONMILL_EXE's build folder has tests/windows/icon_check.exe.

1. The resources are there: six icons, the group icon that Explorer shows
   (number 1), the version information and the application manifest.
2. The group icon, extracted as an icon file, holds the six sizes in our
   directory order, and each size has the pixels (read with Pillow) of the
   icon the Linux iconmill makes of samples/logo.png now; each image is
   byte for byte the one in the build's own windows/logo.png.ico. Windows'
   icon loader (icon_check.exe, under Wine) loads icon resource 1 from the
   program at every size with those pixels too.
3. The version information holds the version of the root CMakeLists.txt's
   project() line in its fixed part and its strings, with the names and the
   translation the properties dialog shows.
4. The manifest parses as XML and asks for asInvoker, long paths, and
   declares every supported Windows from Vista to 11.
"""

import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
EXE, LINUX_ICONMILL = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])

SIZES_IN_ORDER = [256, 16, 32, 48, 64, 128]
RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
SUPPORTED_OS = {
    "{e2011457-1546-43c5-a5fe-008deee3d3f0}": "Vista",
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}": "7",
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}": "8",
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}": "8.1",
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}": "10 and 11",
}

results = []


def check(what, ok, detail=""):
    results.append(ok)
    print(f"{'ok  ' if ok else 'FAIL'} {what}{': ' + detail if detail else ''}")


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        match = re.search(r"project\(\s*iconmill\s+VERSION\s+(\d+)\.(\d+)\.(\d+)", f.read())
    return tuple(int(part) for part in match.groups())


def wrestool(*args):
    return subprocess.run(["wrestool", *args, EXE], check=True, capture_output=True).stdout


def resources():
    """(type, name) of every resource, from `wrestool -l`."""
    listing = wrestool("-l").decode()
    return [(int(t), n) for t, n in re.findall(r"--type=(\d+) --name=(\S+)", listing)], listing


def icon_images(ico):
    """The directory of an icon file: (width, height, image bytes), in order."""
    with open(ico, "rb") as f:
        data = f.read()
    reserved, kind, count = struct.unpack_from("<HHH", data)
    if (reserved, kind) != (0, 1):
        return []
    out = []
    for i in range(count):
        w, h, _, _, _, _, size, offset = struct.unpack_from("<BBBBHHII", data, 6 + 16 * i)
        out.append((w or 256, h or 256, data[offset:offset + size]))
    return out


def pixels(ico):
    """size -> RGBA bytes of every entry, read by Pillow."""
    with Image.open(ico) as im:
        return {w: im.ico.getimage((w, h)).convert("RGBA").tobytes() for w, h in im.ico.sizes()}


def version_blocks(data, pos=0):
    """One VS_VERSIONINFO-style block at pos: (key, value bytes, children)."""
    def align(p):
        return (p + 3) & ~3
    length, value_length, text = struct.unpack_from("<HHH", data, pos)
    end = pos + length
    key_end = pos + 6
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[pos + 6:key_end].decode("utf-16-le")
    start = align(key_end + 2)
    # A text value's length counts characters; some compilers count bytes,
    # so text is read up to its terminator below.
    stop = min(end, start + value_length * (2 if text else 1))
    value = data[start:stop]
    children = []
    p = align(stop)
    while p < end:
        child, p = version_blocks(data, p)
        children.append(child)
        p = align(p)
    return (key, value, children), end


def utf16_text(value):
    return value.decode("utf-16-le").split("\0")[0]


def check_resources():
    found, listing = resources()
    icons = [n for t, n in found if t == RT_ICON]
    check("six icon images", len(icons) == 6, f"{len(icons)} found")
    for kind, label in ((RT_GROUP_ICON, "group icon"), (RT_VERSION, "version"),
                        (RT_MANIFEST, "manifest")):
        names = [n for t, n in found if t == kind]
        check(f"{label} resource, number 1, alone", names == ["1"], f"names {names}")
    if not all(results):
        print(listing)


def check_icon(work):
    extracted = os.path.join(work, "group.ico")
    with open(extracted, "wb") as f:
        f.write(wrestool("-x", f"--type={RT_GROUP_ICON}", "--name=1"))
    images = icon_images(extracted)
    order = [w for w, _, _ in images]
    check("group icon's sizes in our order", order == SIZES_IN_ORDER, f"{order}")
    check("256 px image is a PNG", bool(images) and images[0][2][:8] == b"\x89PNG\r\n\x1a\n")

    logo = os.path.join(work, "logo.png")
    shutil.copyfile(os.path.join(ROOT, "samples", "logo.png"), logo)
    subprocess.run([LINUX_ICONMILL, logo], check=True)
    want = pixels(logo + ".ico")
    got = pixels(extracted)
    for size in SIZES_IN_ORDER:
        same = size in got and got.get(size) == want.get(size)
        check(f"icon {size} px: the pixels iconmill makes of samples/logo.png", same)

    built = os.path.join(os.path.dirname(EXE), "windows", "logo.png.ico")
    check("the build's icon, byte for byte in every image",
          [img for _, _, img in icon_images(built)] == [img for _, _, img in images])

    for size, rgba in want.items():
        with open(os.path.join(work, f"want.{size}.rgba"), "wb") as f:
            f.write(rgba)
    shutil.copyfile(EXE, os.path.join(work, "iconmill.exe"))
    loader = subprocess.run(
        ["wine", os.path.join(os.path.dirname(EXE), "tests", "windows", "icon_check.exe"),
         "iconmill.exe", "want"], cwd=work, capture_output=True, text=True, timeout=300,
        env=dict(os.environ, WINEDEBUG="-all"))
    check("Windows' loader reads icon resource 1 at every size with those pixels",
          loader.returncode == 0)
    for line in (loader.stdout + loader.stderr).splitlines():
        print(f"       {line}")


def check_version():
    major, minor, patch = project_version()
    text = f"{major}.{minor}.{patch}"
    (key, value, children), _ = version_blocks(wrestool("-x", "--raw", f"--type={RT_VERSION}"))
    check("version resource is VS_VERSION_INFO", key == "VS_VERSION_INFO", key)
    fixed = struct.unpack_from("<13I", value) if len(value) >= 52 else (0,) * 13
    check("fixed information's signature", fixed[0] == 0xFEEF04BD, hex(fixed[0]))
    number = ((major << 16) | minor, patch << 16)
    check("FILEVERSION", fixed[2:4] == number, f"{fixed[2] >> 16}.{fixed[2] & 0xffff}."
          f"{fixed[3] >> 16}.{fixed[3] & 0xffff}")
    check("PRODUCTVERSION", fixed[4:6] == number)
    blocks = {k: c for k, _, c in children}
    tables = {k: c for k, _, c in blocks.get("StringFileInfo", [])}
    strings = {k: utf16_text(v) for k, v, _ in tables.get("040904B0", tables.get("040904b0", []))}
    want = {
        "CompanyName": "the iconmill authors",
        "FileVersion": text,
        "InternalName": "iconmill",
        "LegalCopyright": "Copyright (c) the iconmill authors, MIT licence",
        "OriginalFilename": "iconmill.exe",
        "ProductName": "iconmill",
        "ProductVersion": text,
    }
    for name, expected in want.items():
        check(f"string {name}", strings.get(name) == expected, repr(strings.get(name)))
    check("string FileDescription", strings.get("FileDescription", "").startswith("iconmill"),
          repr(strings.get("FileDescription")))
    translation = {k: v for k, v, _ in blocks.get("VarFileInfo", [])}.get("Translation", b"")
    check("translation US English, Unicode", translation[:4] == struct.pack("<HH", 0x0409, 1200),
          translation.hex())


def check_manifest():
    major, minor, patch = project_version()
    asm, asm3 = "{urn:schemas-microsoft-com:asm.v1}", "{urn:schemas-microsoft-com:asm.v3}"
    compat = "{urn:schemas-microsoft-com:compatibility.v1}"
    settings = "{http://schemas.microsoft.com/SMI/2016/WindowsSettings}"
    try:
        root = ET.fromstring(wrestool("-x", "--raw", f"--type={RT_MANIFEST}"))
    except ET.ParseError as e:
        check("manifest is well-formed XML", False, str(e))
        return
    check("manifest is well-formed XML", root.tag == f"{asm}assembly", root.tag)
    identity = root.find(f"{asm}assemblyIdentity")
    version = identity.get("version") if identity is not None else None
    check("manifest's assembly version", version == f"{major}.{minor}.{patch}.0", str(version))
    level = root.find(f".//{asm3}requestedExecutionLevel")
    check("requestedExecutionLevel asInvoker, no uiAccess",
          level is not None and level.get("level") == "asInvoker"
          and level.get("uiAccess") == "false")
    ids = {e.get("Id") for e in root.iter(f"{compat}supportedOS")}
    for guid, name in SUPPORTED_OS.items():
        check(f"supportedOS Windows {name}", guid in ids)
    long_paths = root.find(f".//{asm3}windowsSettings/{settings}longPathAware")
    check("longPathAware true", long_paths is not None and long_paths.text == "true")


def main():
    check_resources()
    if all(results):  # there is nothing to read otherwise
        with tempfile.TemporaryDirectory() as work:
            check_icon(work)
        check_version()
        check_manifest()
    failed = results.count(False)
    print(f"{len(results) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
