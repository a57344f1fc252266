"""The gdk-pixbuf loader against a decoder that goes wrong: GDK_PIXBUF_MODULE_FILE names a
copy of the loader in a prefix of the tests' own, beside a stand-in decoder
(fake_decoder.cpp) that the box width asked steers. Whatever the decoder does, the caller
gets a GError and this process goes on, with no decoder left running.

Environment (set by ctest): GDK_PIXBUF_MODULE_FILE, XDG_DATA_DIRS, SV_WORK.
"""
import os
import shutil
import struct
import subprocess
import sys
import unittest

try:
    import gi
    gi.require_version("GdkPixbuf", "2.0")
    from gi.repository import GdkPixbuf, GLib
except (ImportError, ValueError) as e:
    print("skipped: python3-gi with GdkPixbuf 2.0 is not installed (%s)" % e)
    sys.exit(77)

WORK = os.environ["SV_WORK"]

HURRIED = "a picture that says the time budget shaped it"

# (box width, what the decoder does, the reason the loader gives; None or HURRIED: a picture)
FAULTS = [
    (120, "a good picture", None),
    (122, "a picture the time budget shaped", HURRIED),
    (123, "a flag nobody knows", "the decoder's answer does not add up"),
    (121, "a refusal with its reason", "Cannot show this file: the fake's reason"),
    (101, "abort", "the decoder crashed (signal 6"),
    (102, "killed half-way through its rows", "the decoder crashed (signal 9"),
    (104, "half the rows", "the decoder's picture does not add up (32 x 32, 1600 bytes"),
    (105, "larger than asked", "the decoder's picture does not add up (200 x 200"),
    (106, "rows of the wrong length", "the decoder's picture does not add up"),
    (107, "no answer", "the decoder ended without an answer (0 bytes)"),
    (108, "another version", "the decoder answers in version 2, not 1"),
    (109, "an exit status of its own", "the decoder failed (exit status 3)"),
    (110, "an unknown status", "the decoder's refusal does not add up"),
    (112, "a picture, yet exit 1", "the decoder's picture does not add up"),
    (113, "the preview's details after the rows", "the decoder's answer does not add up"),
]
HANGS = [
    (103, "waits for ever", "the decoder was stopped after "),
    (111, "closes its pipe and waits", "the decoder was stopped after "),
]


def small_fits(path):
    cards = ["SIMPLE  =                    T", "BITPIX  =                   16",
             "NAXIS   =                    2", "NAXIS1  =                   64",
             "NAXIS2  =                   64", "BZERO   =                32768", "END"]
    text = "".join(c.ljust(80) for c in cards)
    text += " " * (-len(text) % 2880)
    data = struct.pack(">4096h", *([1000 - 32768] * 4096))
    with open(path, "wb") as f:
        f.write(text.encode("ascii") + data + b"\0" * (-len(data) % 2880))
    return path


def children():
    """Pids of this process's children still there, from every thread's list."""
    found = []
    for task in os.listdir("/proc/self/task"):
        try:
            with open("/proc/self/task/%s/children" % task) as f:
                found += f.read().split()
        except OSError:
            pass
    return found


def by_file(path, box):
    return GdkPixbuf.Pixbuf.new_from_file_at_size(path, box, box)


def by_stream(path, box):
    """The incremental interface, as tumbler and GdkPixbufLoader users feed it."""
    loader = GdkPixbuf.PixbufLoader()
    loader.connect("size-prepared", lambda l, w, h: l.set_size(box, box))
    with open(path, "rb") as f:
        data = f.read()
    for i in range(0, len(data), 4096):
        loader.write(data[i:i + 4096])
    loader.close()
    return loader.get_pixbuf()


class DecoderFaults(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        shutil.rmtree(WORK, ignore_errors=True)
        os.makedirs(WORK)
        cls.path = small_fits(os.path.join(WORK, "frame.fits"))

    def expect(self, cases):
        for box, what, reason in cases:
            for way in (by_file, by_stream):
                with self.subTest(what=what, way=way.__name__):
                    if reason is None or reason is HURRIED:
                        pixbuf = way(self.path, box)  # 32 x 32, brought to the size asked
                        self.assertEqual((pixbuf.get_width(), pixbuf.get_height()), (box, box))
                        self.assertEqual(pixbuf.get_option("x-skyvane-hurried") == "true",
                                         reason is HURRIED)
                    else:
                        with self.assertRaises(GLib.Error) as raised:
                            way(self.path, box)
                        self.assertIn(reason, raised.exception.message)
                    self.assertEqual(children(), [])

    def test_faults_of_the_decoder_are_errors(self):
        self.expect(FAULTS)

    def test_hung_decoder_is_stopped(self):
        self.expect(HANGS)

    def test_missing_decoder_is_an_error(self):
        """A copy of the loader with no decoder beside it fails, saying so."""
        with open(os.environ["GDK_PIXBUF_MODULE_FILE"]) as f:
            cache = f.read()
        module = next(line.strip('"') for line in cache.splitlines() if line.startswith('"'))
        folder = os.path.join(WORK, "bare", "a", "b", "c", "d", "e")
        os.makedirs(folder, exist_ok=True)
        copy = os.path.join(folder, os.path.basename(module))
        shutil.copyfile(module, copy)
        bare_cache = os.path.join(WORK, "bare", "loaders.cache")
        with open(bare_cache, "w") as f:
            f.write(cache.replace('"%s"' % module, '"%s"' % copy))
        script = ("import gi, sys\n"
                  "gi.require_version('GdkPixbuf', '2.0')\n"
                  "from gi.repository import GdkPixbuf, GLib\n"
                  "try:\n"
                  "    GdkPixbuf.Pixbuf.new_from_file(sys.argv[1])\n"
                  "except GLib.Error as e:\n"
                  "    print(e.message)\n")
        run = subprocess.run([sys.executable, "-c", script, self.path], capture_output=True, text=True,
                             env=dict(os.environ, GDK_PIXBUF_MODULE_FILE=bare_cache))
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("Cannot show this file: Skyvane's decoder is not installed (%s" % WORK, run.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
