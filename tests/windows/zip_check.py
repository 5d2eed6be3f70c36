#!/usr/bin/python3
"""Checks the Windows zip that `cpack -G ZIP` writes.

Usage: zip_check.py ZIP ICONMILL_EXE

The zip holds, in one top folder or none, iconmill.exe (the very file the
build made, resources and all), README.md, LICENSE and the licences of what
is linked in.
"""

import sys
import zipfile

ZIP, EXE = sys.argv[1], sys.argv[2]


def main():
    with zipfile.ZipFile(ZIP) as z:
        names = [n for n in z.namelist() if not n.endswith("/")]
        tops = {n.split("/", 1)[0] for n in names}
        prefix = tops.pop() + "/" if len(tops) == 1 and all("/" in n for n in names) else ""
        inside = {n[len(prefix):]: n for n in names}
        failures = 0
        for wanted in ("iconmill.exe", "README.md", "LICENSE"):
            ok = wanted in inside
            failures += not ok
            print(f"{'ok  ' if ok else 'FAIL'} zip holds {wanted}")
        if "iconmill.exe" in inside:
            with open(EXE, "rb") as f:
                same = z.read(inside["iconmill.exe"]) == f.read()
            failures += not same
            print(f"{'ok  ' if same else 'FAIL'} zip's iconmill.exe is the one built")
        licences = [n for n in inside if n.startswith("licences/")]
        failures += not licences
        print(f"{'ok  ' if licences else 'FAIL'} zip holds licences: {', '.join(licences)}")
        if failures:
            print("zip holds: " + ", ".join(sorted(inside)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
