#!/usr/bin/python3
"""Checks the Windows zip that `cpack -G ZIP` writes.

Usage: zip_check.py ZIP ICONMILL_EXE

The zip holds, in one top folder or none, iconmill.exe, README.txt, LICENSE
and the licences of what is linked in, and not the developers' README.md;
beside iconmill.exe its drawing worker, iconmill-worker.exe, and
libvips-42.dll, the very files built (the tests' stand-in for Windows 10's
bcryptprimitives.dll stays out), with the licences of what libvips-42.dll
holds: a copyright file for each Debian source its manifest names.

- iconmill.exe is the very file the build made, which the other Windows
  checks ran on (resource_checks.py read its icon, version and manifest), and
  it is stripped: its COFF header points to no symbol table, and none of its
  sections is debugging information or named through the string table that
  comes with the symbols.
- README.txt is plain ASCII with CRLF line ends throughout (Notepad), and the
  build filled in its placeholders.
"""

import os
import struct
import sys
import zipfile

ZIP, EXE = sys.argv[1], sys.argv[2]

failures = 0


def check(what, ok, detail=""):
    global failures
    failures += not ok
    print(f"{'ok  ' if ok else 'FAIL'} {what}{': ' + detail if detail else ''}")


def pe_symbols_and_sections(data):
    """(symbol table offset, number of symbols, section names) of a PE file."""
    if data[:2] != b"MZ":
        return None
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        return None
    _, count, _, symbols_at, symbols, optional_size, _ = struct.unpack_from("<HHIIIHH", data, pe + 4)
    table = pe + 24 + optional_size
    names = [data[table + 40 * i:table + 40 * i + 8].rstrip(b"\0").decode("latin-1")
             for i in range(count)]
    return symbols_at, symbols, names


def check_exe(exe, name="iconmill.exe"):
    built = os.path.join(os.path.dirname(EXE), name)
    with open(built, "rb") as f:
        check(f"zip's {name} is the one built", exe == f.read())
    parsed = pe_symbols_and_sections(exe)
    check(f"{name} is a PE file", parsed is not None)
    if parsed is None:
        return
    symbols_at, symbols, names = parsed
    check(f"{name} has no symbol table", symbols_at == 0 and symbols == 0,
          f"{symbols} symbols at {symbols_at}")
    debugging = [n for n in names if n.startswith((".debug", "/"))]
    check(f"{name} has no debugging sections", not debugging, ", ".join(debugging))
    if name == "iconmill.exe":
        check("iconmill.exe keeps its resources", ".rsrc" in names, ", ".join(names))


def check_readme(text):
    check("README.txt is ASCII", all(b < 0x80 for b in text))
    crlf = text.count(b"\r\n")
    bare = text.count(b"\n") + text.count(b"\r") - 2 * crlf
    check("README.txt ends every line with CRLF", crlf > 0 and bare == 0 and text.endswith(b"\r\n"),
          f"{crlf} CRLF, {bare} bare CR or LF")
    check("README.txt has its placeholders filled", b"@" not in text)


def main():
    with zipfile.ZipFile(ZIP) as z:
        names = [n for n in z.namelist() if not n.endswith("/")]
        tops = {n.split("/", 1)[0] for n in names}
        prefix = tops.pop() + "/" if len(tops) == 1 and all("/" in n for n in names) else ""
        inside = {n[len(prefix):]: n for n in names}
        for wanted in ("iconmill.exe", "README.txt", "LICENSE"):
            check(f"zip holds {wanted}", wanted in inside)
        check("zip does not hold README.md", "README.md" not in inside)
        if "iconmill.exe" in inside:
            check_exe(z.read(inside["iconmill.exe"]))
        if "README.txt" in inside:
            check_readme(z.read(inside["README.txt"]))
        licences = [n for n in inside if n.startswith("licences/")]
        check("zip holds licences", bool(licences), ", ".join(licences))
        if "iconmill-worker.exe" in inside:
            check_exe(z.read(inside["iconmill-worker.exe"]), "iconmill-worker.exe")
        else:
            check("zip holds iconmill-worker.exe", False)
        dll = os.path.join(os.path.dirname(EXE), "libvips-42.dll")
        with open(dll, "rb") as f:
            check("zip's libvips-42.dll is the one built beside iconmill.exe",
                  "libvips-42.dll" in inside and z.read(inside["libvips-42.dll"]) == f.read())
        check("zip does not hold the tests' bcryptprimitives.dll",
              not any(n.lower().endswith("bcryptprimitives.dll") for n in inside))
        manifest = inside.get("licences/libvips-42.dll/manifest.tsv")
        check("zip holds libvips-42.dll's manifest", manifest is not None)
        if manifest:
            sources = {line.split("\t")[2] for line in z.read(manifest).decode().splitlines()}
            sources.discard("-")
            missing = [src for src in sorted(sources)
                       if f"licences/libvips-42.dll/{src}.txt" not in inside]
            check("zip holds a copyright file for each source inside libvips-42.dll",
                  bool(sources) and not missing, ", ".join(missing))
            check("zip holds libvips-42.dll's list of licences",
                  "licences/libvips-42.dll/README.md" in inside)
        if failures:
            print("zip holds: " + ", ".join(sorted(inside)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
