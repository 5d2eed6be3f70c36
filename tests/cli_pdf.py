#!/usr/bin/python3
"""PDF and Illustrator files through the real binary, end to end.

Usage: cli_pdf.py ICONMILL HIDE_LIBRARY

A PDF and an AI file convert, and icoutils' icotool and Pillow read the
icons back; the files that are refused (an Illustrator file saved without
PDF content, a PDF locked with a password, a page that draws for ever, a
machine without poppler) give their one line each and the file after them
converts.
"""

import io
import os
import re
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pdf_fixtures as pdf  # noqa: E402

ICONMILL, HIDE_LIBRARY = sys.argv[1:3]
SIZES = [256, 16, 32, 48, 64, 128]
# A sanitizer build, whose runtime is a shared library of its own.
SANITIZED = "libasan" in subprocess.run(["ldd", ICONMILL], capture_output=True, text=True).stdout


def png_bytes():
    out = io.BytesIO()
    Image.new("RGBA", (20, 20), (10, 200, 30, 255)).save(out, "PNG")
    return out.getvalue()


def user_password(data):
    with tempfile.TemporaryDirectory() as d:
        plain, locked = os.path.join(d, "plain.pdf"), os.path.join(d, "locked.pdf")
        with open(plain, "wb") as f:
            f.write(data)
        subprocess.run(["qpdf", "--encrypt", "user", "owner", "256", "--", plain, locked],
                       check=True)
        with open(locked, "rb") as f:
            return f.read()


def reaching_out(names):
    """A page that names a file or an address in every way PDF has: an image
    and a content stream kept in other files, a link to another document, a
    launch action, a script run on opening, a web link, an embedded file."""
    return pdf.write([
        b"<< /Type /Catalog /Pages 2 0 R /OpenAction 8 0 R /AcroForm << /Fields [] >> "
        b"/Names << /JavaScript << /Names [(go) 8 0 R] >> /EmbeddedFiles << /Names [(e) 9 0 R] "
        b">> >> >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 64 64] /Contents [4 0 R 5 0 R] "
        b"/Resources << /XObject << /Im 6 0 R >> >> /Annots [7 0 R 10 0 R 11 0 R] "
        b"/AA << /O 8 0 R >> >>",
        pdf.stream(b"0 1 0 rg 0 0 64 64 re f q 1 0 0 1 0 0 cm /Im Do Q\n"),
        b"<< /Length 0 /F (%s) >>\nstream\n\nendstream" % names["content"],
        b"<< /Type /XObject /Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceRGB "
        b"/BitsPerComponent 8 /Length 0 /F (%s) /FFilter /DCTDecode >>\nstream\n\nendstream"
        % names["image"],
        b"<< /Type /Annot /Subtype /Link /Rect [0 0 64 64] /A << /S /GoToR /F (%s) /D [0 /Fit] "
        b">> >>" % names["document"],
        b"<< /S /JavaScript /JS (app.launchURL\\(\"http://%s/\"\\)) /Next << /S /Launch "
        b"/F (%s) >> >>" % (names["address"], names["program"]),
        b"<< /Type /Filespec /F (%s) /EF << /F 12 0 R >> >>" % names["attachment"],
        b"<< /Type /Annot /Subtype /Link /Rect [0 0 32 32] /A << /S /URI /URI (http://%s/) >> "
        b">>" % names["address"],
        b"<< /Type /Annot /Subtype /FileAttachment /Rect [0 0 16 16] /FS 9 0 R >>",
        pdf.stream(b"embedded"),
    ])


class CliPdf(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.shapes = pdf.page(pdf.SHAPES, resources=pdf.SHAPES_RESOURCES)

    def tearDown(self):
        self.dir.cleanup()

    def put(self, name, data):
        path = os.path.join(self.dir.name, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def run_tool(self, *names, env=None):
        return subprocess.run([ICONMILL, *names], cwd=self.dir.name, capture_output=True,
                              text=True, env=env)

    def assert_icon(self, name):
        path = os.path.join(self.dir.name, name + ".ico")
        listing = subprocess.run(["icotool", "-l", path], capture_output=True, text=True,
                                 check=True).stdout
        entries = re.findall(r"--width=(\d+) --height=(\d+) --bit-depth=(\d+)", listing)
        self.assertEqual(entries, [(str(s), str(s), "32") for s in SIZES], listing)
        with Image.open(path) as ico:
            entry = ico.ico.getimage((32, 32)).convert("RGBA")
            # The page's own background (0.88 0.88 1 rg), right to its corner.
            self.assertEqual(entry.getpixel((0, 0)), (225, 225, 255, 255))

    def assert_no_icon(self, name):
        self.assertFalse(os.path.exists(os.path.join(self.dir.name, name + ".ico")))

    def test_a_pdf_and_an_illustrator_file_convert(self):
        self.put("page.pdf", self.shapes)
        self.put("drawing.ai", pdf.page(pdf.SHAPES, resources=pdf.SHAPES_RESOURCES,
                                        compress=True))
        run = self.run_tool("page.pdf", "drawing.ai")
        self.assertEqual((run.returncode, run.stderr), (0, ""))
        self.assert_icon("page.pdf")
        self.assert_icon("drawing.ai")

    def test_refused_files_give_their_line_and_the_next_converts(self):
        self.put("placeholder.ai", pdf.placeholder_ai())
        self.put("locked.pdf", user_password(self.shapes))
        self.put("next.pdf", self.shapes)
        run = self.run_tool("placeholder.ai", "locked.pdf", "next.pdf")
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stderr.splitlines(), [
            "iconmill: placeholder.ai: unsupported image: AI: the file was saved without PDF "
            "content: save it again in Illustrator with \"Create PDF Compatible File\" on, or "
            "export it as SVG or PNG",
            "iconmill: locked.pdf: unsupported image: PDF: the document is protected by a "
            "password"])
        self.assert_no_icon("placeholder.ai")
        self.assert_no_icon("locked.pdf")
        self.assert_icon("next.pdf")

    @unittest.skipIf(SANITIZED, "the sanitizer runtime must be the first library loaded")
    def test_without_poppler_the_install_hint_and_other_formats_convert(self):
        self.put("page.pdf", self.shapes)
        self.put("picture.png", png_bytes())
        env = dict(os.environ, LD_PRELOAD=HIDE_LIBRARY, HIDDEN_LIBRARIES="libpoppler-glib.so.8")
        run = self.run_tool("page.pdf", "picture.png", env=env)
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stderr.splitlines(), [
            "iconmill: page.pdf: cannot load the library for this format: PDF is drawn with "
            "poppler: install Debian's package libpoppler-glib8 (libpoppler-glib.so.8-is-not-"
            "installed: cannot open shared object file: No such file or directory)"])
        self.assert_no_icon("page.pdf")
        self.assertTrue(os.path.exists(os.path.join(self.dir.name, "picture.png.ico")))

    def test_a_page_reaches_nothing_outside_itself(self):
        # Every file it names is there to be opened, and the address listens.
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(8)
            listener.setblocking(False)
            names = {k: os.path.join(self.dir.name, k + ".bin").encode()
                     for k in ["content", "image", "document", "program", "attachment"]}
            names["address"] = b"127.0.0.1:%d" % listener.getsockname()[1]
            for k, path in names.items():
                if k != "address":
                    self.put(os.path.basename(path.decode()), self.shapes)
            self.put("outward.pdf", reaching_out(names))
            trace = os.path.join(self.dir.name, "trace")
            run = subprocess.run(["strace", "-f", "-qq", "-o", trace, "-e",
                                  "trace=open,openat,openat2,execve,connect,socket", ICONMILL,
                                  "outward.pdf"], cwd=self.dir.name, capture_output=True,
                                 text=True,
                                 # LeakSanitizer cannot work under ptrace.
                                 env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))
            self.assertEqual((run.returncode, run.stderr), (0, ""))
            with self.assertRaises(BlockingIOError):
                listener.accept()
        with open(trace) as f:
            calls = f.read().splitlines()
        for k, path in names.items():
            if k != "address":
                self.assertFalse([c for c in calls if path.decode() in c], k)
        self.assertEqual(len([c for c in calls if "execve(" in c]), 1)
        self.assertFalse([c for c in calls if "connect(" in c and "AF_INET" in c])
        with Image.open(os.path.join(self.dir.name, "outward.pdf.ico")) as ico:
            # The page's own green where no annotation is: nothing it names was
            # drawn over it (the image, of no data of its own, is a black point
            # in a corner).
            self.assertEqual(ico.ico.getimage((16, 16)).convert("RGBA").getpixel((12, 4)),
                             (0, 255, 0, 255))

    def test_a_page_of_endless_operators_fails_alone(self):
        # 10^9 squares from a file of 3 KB, through forms that draw the one
        # below them ten times: far past the processor time on any machine.
        self.put("endless.pdf", pdf.fan_out(9, 10))
        self.put("next.pdf", self.shapes)
        start = time.monotonic()
        run = self.run_tool("endless.pdf", "next.pdf")
        seconds = time.monotonic() - start
        self.assertEqual(run.returncode, 1)
        # Four times the bounds in sanitizer builds (bounded_child.h); the
        # wall time on a machine so busy that the processor time takes longer.
        self.assertRegex(run.stderr, r"^iconmill: endless.pdf: picture too large: PDF: drawing "
                         r"it takes more than ((30|120) s of processor time|(60|240) s) \(the "
                         r"most one PDF may take\)\n$")
        self.assertLess(seconds, 300)
        self.assert_no_icon("endless.pdf")
        self.assert_icon("next.pdf")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
