#!/usr/bin/python3
"""The console hold under Wine.

Usage: console_checks.py ICONMILL_EXE

Started from a Unix terminal, Wine gives the program that terminal as a
console of its own, one process on it, standard input and error on it: the
very facts of a run started from Explorer. The terminal stays open after the
run, so iconmill must not wait for a key there: a failing run in a
pseudo-terminal ends by itself with status 1 and only its error lines, and a
run without arguments ends by itself with status 0 and prints nothing. (With
pipes or files, the end-to-end tests under Wine show the same.)
"""

import os
import pty
import select
import sys
import tempfile
import time

EXE = os.path.abspath(sys.argv[1])
GIVE_UP_SECONDS = 120  # a run that waits for a key never ends by itself


def run_in_terminal(args, cwd):
    """Runs args with a pseudo-terminal as standard input, output and error;
    returns (exit status or None if it had to be killed, what it printed)."""
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(cwd)
        os.environ["WINEDEBUG"] = "-all"
        os.execvp(args[0], args)
    output = b""
    deadline = time.monotonic() + GIVE_UP_SECONDS
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 1)
        if ready:
            try:
                data = os.read(fd, 4096)
            except OSError:  # the terminal's other end closed: the program ended
                break
            if not data:
                break
            output += data
    else:
        os.kill(pid, 9)
    _, status = os.waitpid(pid, 0)
    os.close(fd)
    killed = os.WIFSIGNALED(status)
    return (None if killed else os.waitstatus_to_exitcode(status)), output.decode(errors="replace")


def have_pseudo_terminal():
    try:
        master, slave = os.openpty()
    except OSError:
        return False
    os.close(master)
    os.close(slave)
    return True


def main():
    failures = 0
    if not have_pseudo_terminal():
        # A chroot without devpts mounted (/dev/pts) has none to give.
        print("skip runs in a terminal under Wine: this machine has no pseudo-terminal to run them in")
        return 0
    with tempfile.TemporaryDirectory() as work:
        runs = [
            ("failing run", ["missing.png", "also missing.png"], 1,
             lambda output: output.count("cannot open the file") == 2, "both error lines"),
            ("run without arguments", [], 0, lambda output: output == "", "prints nothing"),
        ]
        for name, args, want_status, printed_ok, printed_what in runs:
            status, output = run_in_terminal(["wine", EXE, *args], work)
            checks = [
                ("ends by itself", status is not None),
                (f"status {want_status}", status == want_status),
                (printed_what, printed_ok(output)),
                ("no prompt", "press any key" not in output.lower()),
            ]
            for what, ok in checks:
                failures += not ok
                print(f"{'ok  ' if ok else 'FAIL'} {name} in a terminal under Wine: {what}")
            if not all(ok for _, ok in checks):
                print(f"       status {status}, printed {output!r}")
        left = sorted(os.listdir(work))
        failures += bool(left)
        print(f"{'ok  ' if not left else 'FAIL'} runs in a terminal under Wine leave no file: {left}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
