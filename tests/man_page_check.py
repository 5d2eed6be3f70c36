#!/usr/bin/python3
"""Checks the built man page iconmill(1).

  man_page_check.py PAGE VERSION ERROR_CC

PAGE is the roff that the build made from doc/iconmill.1.scd, VERSION the
project's version, ERROR_CC src/image/error.cc. Checks that groff (with tbl)
reads the page without a warning, that man renders it with status 0 and no
line wider than 80 columns, that it has every section in order, that its
header carries VERSION, and that its DIAGNOSTICS section lists exactly the
message kinds of error.cc's table, so that a message changed there and not
in the page fails here. Exits 77 (skipped) when PAGE has not been built.
"""

import os
import re
import subprocess
import sys

SKIPPED = 77
SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "INPUT FORMATS", "EXIT STATUS", "DIAGNOSTICS",
            "LIMITS", "EXAMPLES", "SEE ALSO", "AUTHORS", "COPYRIGHT"]
WIDTH = 80


def roff_text(s):
    """The characters a roff line shows, for the escapes scdoc writes."""
    s = s.replace("\\&", "").replace("\\-", "-").replace("\\*(Aq", "'").replace("\\(aq", "'")
    s = re.sub(r"\\f[BIRP]", "", s)
    return s.replace("\\e", "\\").replace("\\\\", "\\")


def error_kinds(error_cc):
    """The words of each error code but ok, from code_message()'s switch."""
    text = open(error_cc, encoding="utf-8").read()
    found = re.findall(r'case\s+error_code::(\w+)\s*:\s*return\s+"((?:[^"\\]|\\.)*)"\s*;', text)
    return [words for code, words in found if code != "ok"]


def sections(page):
    """[(name, lines)] of the page's .SH sections, in order."""
    out = []
    for line in page.splitlines():
        m = re.match(r'\.SH\s+"?(.*?)"?\s*$', line)
        if m:
            out.append((roff_text(m.group(1)), []))
        elif out:
            out[-1][1].append(line)
    return out


def main():
    if len(sys.argv) != 4:
        print(__doc__)
        return 2
    path, version, error_cc = sys.argv[1:]
    if not os.path.exists(path):
        print(f"SKIPPED: {path} has not been built (the man_page target makes it)")
        return SKIPPED
    failures = []
    page = open(path, encoding="utf-8").read()

    groff = subprocess.run(["groff", "-t", "-ww", "-z", "-man", path], capture_output=True, text=True)
    said = (groff.stdout + groff.stderr).strip()
    if groff.returncode != 0 or said:
        failures.append(f"groff -t -ww -z -man: status {groff.returncode}: {said}")

    env = dict(os.environ, MANWIDTH=str(WIDTH), MANPAGER="cat", PAGER="cat", LC_ALL="C.UTF-8")
    man = subprocess.run(["man", "-l", path], capture_output=True, env=env)
    rendered = man.stdout.decode("utf-8", "replace")
    rendered = re.sub(r"\x1b\[[0-9;]*m", "", re.sub(r".\x08", "", rendered))
    if man.returncode != 0 or not rendered.strip():
        failures.append(f"man -l: status {man.returncode}: {man.stderr.decode(errors='replace')}")
    for line in rendered.splitlines():
        if len(line.expandtabs()) > WIDTH:
            failures.append(f"rendered line wider than {WIDTH} columns: {line.strip()!r}")

    found = sections(page)
    names = [name for name, _ in found]
    if names != SECTIONS:
        failures.append(f"sections {names}, wanted {SECTIONS}")

    header = re.search(r"^\.TH\s+(.*)$", page, re.M)
    fields = re.findall(r'"([^"]*)"', header.group(1)) if header else []
    if len(fields) < 4 or roff_text(fields[3]) != f"iconmill {version}":
        failures.append(f"header {header.group(0) if header else '(none)'}: "
                        f"wanted the footer \"iconmill {version}\"")
    if "@PROJECT_VERSION@" in page:
        failures.append("@PROJECT_VERSION@ is left in the page")

    kinds = error_kinds(error_cc)
    if len(kinds) < 2:
        failures.append(f"{error_cc}: no table of messages found (case error_code::X: return \"...\";)")
    diagnostics = dict(found).get("DIAGNOSTICS", [])
    listed = [roff_text(m.group(1)) for line in diagnostics
              if (m := re.fullmatch(r"\\fB(.+)\\fR", line))]
    for kind in kinds:
        if kind not in listed:
            failures.append(f"DIAGNOSTICS does not list {kind!r} of {os.path.basename(error_cc)}")
    for kind in listed:
        if kind not in kinds:
            failures.append(f"DIAGNOSTICS lists {kind!r}, which {os.path.basename(error_cc)} "
                            "does not have")
    if len(set(listed)) != len(listed):
        failures.append(f"DIAGNOSTICS lists a kind twice: {listed}")

    for f in failures:
        print(f"FAIL: {f}")
    if not failures:
        print(f"{path}: {len(names)} sections, version {version}, {len(kinds)} message kinds")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
