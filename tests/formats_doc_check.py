#!/usr/bin/python3
"""Holds the README's and the man page's tables of formats to the program's.

Usage: formats_doc_check.py DUMP_FORMATS README.md iconmill.1.scd README.txt.in

DUMP_FORMATS prints the table of formats (src/image/decode/formats.cc) a row
a line: names, what the Linux build reads it with, what the Windows build
does, tab-separated. The README's table of formats and the man page's INPUT
FORMATS table must hold exactly those rows; the man page's table of the libraries loaded
on demand must hold the rows of DUMP_FORMATS --on-demand; the Windows zip's
README.txt must name, as read by iconmill itself, the formats that the
Windows build reads with its own decoders, and as read through Windows'
codecs those it hands to them. The README and the man page each have a
paragraph saying which known formats are "refused by name", naming after its
last colon exactly the rows of DUMP_FORMATS --refused.
"""

import subprocess
import sys

DUMP, README, MAN, WINDOWS_README = sys.argv[1:5]


def program_rows(*options):
    out = subprocess.run([DUMP, *options], check=True, capture_output=True, text=True).stdout
    return [tuple(line.split("\t")) for line in out.splitlines()]


def markdown_table(lines, header):
    """The rows of the markdown table whose header row starts with `header`."""
    for i, line in enumerate(lines):
        if line.startswith(header):
            rows = []
            for row in lines[i + 2:]:
                if not row.startswith("|"):
                    break
                rows.append(tuple(cell.strip() for cell in row.strip().strip("|").split(" | ")))
            return rows
    return None


def scdoc_table(lines, header, nth=1):
    """The rows of the `nth` scdoc table whose first header cell is `header`:
    each row starts with a line "|" and goes on with lines ":"."""
    for i, line in enumerate(lines):
        if line.startswith("|[ " + header):
            nth -= 1
            if nth:
                continue
            rows = []
            for row in lines[i:]:
                if row.startswith("|"):
                    rows.append([])
                elif not row.startswith(":"):
                    break
                rows[-1].append(row[1:].strip())
            return [tuple(r) for r in rows[1:]]
    return None


def main():
    want = program_rows()
    failures = 0

    def check(what, ok, detail=""):
        nonlocal failures
        failures += not ok
        print(f"{'ok  ' if ok else 'FAIL'} {what}" + ("" if ok else f": {detail}"))

    with open(README, encoding="utf-8") as f:
        readme = f.read().splitlines()
    builds = markdown_table(readme, "| format | Linux build | Windows build |")
    check("README's table of formats is the program's", builds == want,
          "\n  " + "\n  ".join(f"{g} | want {w}" for g, w in zip(builds or [], want) if g != w))

    with open(MAN, encoding="utf-8") as f:
        man = f.read().splitlines()
    page = scdoc_table(man, "*format*")
    check("man page's INPUT FORMATS table is the program's", page == want,
          "\n  " + "\n  ".join(f"{g} | want {w}" for g, w in zip(page or [], want) if g != w))
    libraries = scdoc_table(man, "*format*", 2)
    want_libraries = program_rows("--on-demand")
    check("man page's table of libraries loaded on demand is the program's",
          libraries == want_libraries, f"{libraries} != {want_libraries}")
    with open(WINDOWS_README, encoding="utf-8") as f:
        bullets = []
        for line in f.read().splitlines():
            if line.startswith("- "):
                bullets.append(line[2:])
            elif line.startswith("  ") and bullets:
                bullets[-1] += " " + line.strip()  # a bullet's next line
    own = {n for r in want if r[0] != "others" and not r[2].startswith(("WIC", "refused"))
           for n in r[0].split(", ")}
    system = {n for r in want if r[0] != "others" and r[2].startswith("WIC")
              for n in r[0].split(", ")}
    said_own = next((names_in(b) for b in bullets if "read by iconmill itself" in b), set())
    said_system = next((names_in(b) for b in bullets if "(WIC)" in b), set())
    check("README.txt names the formats the Windows build reads itself", said_own == own,
          f"{sorted(said_own)} != {sorted(own)}")
    check("README.txt names those it hands to Windows' codecs", system <= said_system,
          f"{sorted(system - said_system)} missing")
    refused = [line for line in program_rows("--refused")]
    refused = [r[0] for r in refused]
    for what, lines in (("README", readme), ("man page", man)):
        said = refused_names(lines)
        check(f"{what} names the formats refused by name", said == refused,
              f"{said} != {refused}")
    return 1 if failures else 0


def refused_names(lines):
    """The names after "These are refused by name:" in a paragraph, up to its
    full stop ("..., PCX and RW2.")."""
    paragraph = []
    for line in lines + [""]:
        if line.strip():
            paragraph.append(line.strip())
            continue
        text = " ".join(paragraph)
        paragraph = []
        if "These are refused by name: " in text:
            text = text.split("These are refused by name: ", 1)[1]
            names = text.split(".")[0].replace(" and ", ", ")
            return [n.strip().strip("*_") for n in names.split(",")]
    return None


def names_in(bullet):
    """The format names before a README.txt bullet's colon: "PNG, JPEG and GIF: ..."."""
    head = bullet.split(":", 1)[0].replace(" and ", ", ")
    return {n.strip() for n in head.split(",") if n.strip() and n.strip() != "other formats"}


if __name__ == "__main__":
    sys.exit(main())
