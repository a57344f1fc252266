"""The gdk-pixbuf loader through the real gdk-pixbuf: sizes from the header, pictures at a
size equal to skyvane-thumbnailer's, the frame at its own size, gdk-pixbuf-thumbnailer,
tumbler's way of asking, and errors for damaged files.

Environment (set by ctest): GDK_PIXBUF_MODULE_FILE (a cache naming the build's module),
XDG_DATA_DIRS (with the project's MIME types), SV_THUMBNAILER, SV_SAMPLES, SV_WORK.
"""
import gzip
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

SAMPLES = os.environ.get("SV_SAMPLES", "")
WORK = os.environ["SV_WORK"]
THUMBNAILER = os.environ["SV_THUMBNAILER"]


def sample(rel):
    path = os.path.join(SAMPLES, rel)
    return path if os.path.isfile(path) else None


def fits_u16(path, width, height, data=True, cards=()):
    """A BITPIX 16 FITS file of a smooth sky with stars; data=False writes the header only."""
    header = ["SIMPLE  =                    T", "BITPIX  =                   16", "NAXIS   =                    2",
              "NAXIS1  = %20d" % width, "NAXIS2  = %20d" % height, "BZERO   =                32768"]
    header += list(cards) + ["END"]
    text = "".join(c.ljust(80) for c in header)
    text += " " * (-len(text) % 2880)
    with open(path, "wb") as f:
        f.write(text.encode("ascii"))
        if not data:
            return path
        row = bytearray(width * 2)
        state = 12345
        for y in range(height):
            for x in range(width):
                state = (state * 1103515245 + 12345) & 0x7FFFFFFF
                v = 1000 + (state >> 20) % 200 + x // 8
                if (x * 7 + y * 13) % 997 == 0:
                    v = 30000
                struct.pack_into(">h", row, 2 * x, v - 32768)
            f.write(row)
        f.write(b"\0" * (-(width * height * 2) % 2880))
    return path


def pixels(pixbuf):
    """The RGB bytes of a pixbuf without row padding (alpha, if any, dropped)."""
    w, h, stride, n = pixbuf.get_width(), pixbuf.get_height(), pixbuf.get_rowstride(), pixbuf.get_n_channels()
    data = pixbuf.get_pixels()
    out = bytearray()
    for y in range(h):
        row = data[y * stride:y * stride + w * n]
        if n == 3:
            out += row
        else:
            for x in range(w):
                out += row[x * n:x * n + 3]
    return bytes(out)


def thumbnailer_png(path, size):
    """The thumbnailer's picture, and whether it says the time budget shaped it."""
    out = os.path.join(WORK, "thumb-%d-%s.png" % (size, os.path.basename(path)))
    if os.path.exists(out):
        os.unlink(out)
    run = subprocess.run([THUMBNAILER, "--verbose", "-s", str(size), path, out], capture_output=True)
    if run.returncode != 0:
        raise AssertionError("skyvane-thumbnailer failed: %s" % run.stderr.decode())
    return GdkPixbuf.Pixbuf.new_from_file(out), b"the time budget shaped this picture" in run.stderr


def hurried(pixbuf):
    """Whether the loader says the time budget shaped this picture."""
    return pixbuf.get_option("x-skyvane-hurried") == "true"


class PixbufLoaderTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(WORK, exist_ok=True)
        cls.large = fits_u16(os.path.join(WORK, "frame-3000x2000.fits"), 3000, 2000)
        cls.header_only = fits_u16(os.path.join(WORK, "header-only-40000x30000.fits"), 40000, 30000, data=False)
        cls.header_small = fits_u16(os.path.join(WORK, "header-only-4000x3000.fits"), 4000, 3000, data=False)

    def picture_files(self):
        files = [self.large]
        for rel in ("fits/seestar-s50_ngc7023_10s_bayer-grbg_u16.fit",
                    "fits/siril132_qhy268m_mono_u16_rice.fit.fz",
                    "fits/siril106_seestar_debayered_rgb-cube_u16.fit",
                    "fits/eso-midas_i16_bscale-bzero.fits",
                    "xisf/libxisf0213_seestar_cfa-grbg_u16_zstd-sh.xisf",
                    "xisf/pi193_400x300-u16.xisf",
                    "xisf/pi186_xisf-image-rgb-256x256-16bits.xisf"):
            path = sample(rel)
            if path:
                files.append(path)
        return files

    def assertSamePicture(self, loaded, thumbnail):
        """The thumbnailer's picture, unless the run of either says the clock shaped its own."""
        expected, expected_hurried = thumbnail
        self.assertEqual((loaded.get_width(), loaded.get_height()),
                         (expected.get_width(), expected.get_height()))
        if not expected_hurried and not hurried(loaded):
            self.assertEqual(pixels(loaded), pixels(expected))

    def test_each_kind_is_a_format_of_its_own(self):
        # gdk-pixbuf registers one format a module; viewers and GNOME Files' Properties
        # ("Image Type") show its name and description.
        formats = {f.get_name(): f for f in GdkPixbuf.Pixbuf.get_formats()}
        kinds = {"FITS": {"application/fits", "image/fits", "image/x-fits",
                          "application/x-compressed-fits"},
                 "XISF": {"image/x-xisf", "application/x-lumora-project"},
                 "SER": {"image/x-ser", "video/ser"}}
        for name, mimes in kinds.items():
            with self.subTest(format=name):
                self.assertIn(name, formats)
                self.assertEqual(set(formats[name].get_mime_types()), mimes)
                self.assertNotIn("Skyvane", formats[name].get_description())
        self.assertNotIn("skyvane", formats)

    def test_gzipped_fits_is_chosen_by_its_type_and_shown(self):
        # Its bytes are gzip's: gdk-pixbuf picks the loader by the name's MIME type.
        path = os.path.join(WORK, "frame-3000x2000.fits.gz")
        with open(self.large, "rb") as f, gzip.open(path, "wb", compresslevel=1) as out:
            shutil.copyfileobj(f, out)
        fmt, width, height = GdkPixbuf.Pixbuf.get_file_info(path)
        self.assertIsNotNone(fmt)
        self.assertEqual(fmt.get_name(), "FITS")
        self.assertEqual((width, height), (3000, 2000))
        loaded = GdkPixbuf.Pixbuf.new_from_file_at_size(path, 256, 256)
        self.assertSamePicture(loaded, thumbnailer_png(self.large, 256))

    def test_file_info_comes_from_the_header(self):
        cases = [(self.header_small, 4000, 3000),
                 # 1.2 Gpx is shown averaged over 5 x 5, and that is the size reported
                 (self.header_only, 8000, 6000),
                 (self.large, 3000, 2000)]
        for rel, w, h in (("fits/seestar-s50_ngc7023_10s_bayer-grbg_u16.fit", 1080, 1920),
                          ("xisf/pi193_400x300-u16.xisf", 400, 300)):
            if sample(rel):
                cases.append((sample(rel), w, h))
        for path, w, h in cases:
            with self.subTest(path=os.path.basename(path)):
                fmt, width, height = GdkPixbuf.Pixbuf.get_file_info(path)
                self.assertIsNotNone(fmt)
                self.assertEqual(fmt.get_name(), "XISF" if path.endswith(".xisf") else "FITS")
                self.assertEqual((width, height), (w, h))

    def test_at_size_is_the_thumbnailers_picture(self):
        # Tumbler ranks gdk-pixbuf above .thumbnailer entries, so this is what Thunar shows.
        for path in self.picture_files():
            with self.subTest(path=os.path.basename(path)):
                loaded = GdkPixbuf.Pixbuf.new_from_file_at_size(path, 256, 256)
                self.assertSamePicture(loaded, thumbnailer_png(path, 256))

    def test_tumblers_way_of_asking_gives_the_same_picture(self):
        # A loader fed in chunks whose size-prepared handler shrinks to fit 128.
        def fit(loader, width, height):
            scale = min(128.0 / width, 128.0 / height)
            if scale < 1:
                loader.set_size(max(1, int(width * scale + 0.5)), max(1, int(height * scale + 0.5)))
        for path in self.picture_files()[:3]:
            with self.subTest(path=os.path.basename(path)):
                loader = GdkPixbuf.PixbufLoader()
                loader.connect("size-prepared", fit)
                with open(path, "rb") as f:
                    while True:
                        chunk = f.read(65536)
                        if not chunk:
                            break
                        loader.write(chunk)
                loader.close()
                self.assertSamePicture(loader.get_pixbuf(), thumbnailer_png(path, 128))

    def test_no_size_gives_the_frame_at_its_own_size_in_colour(self):
        path = sample("fits/seestar-s50_ngc7023_10s_bayer-grbg_u16.fit")
        if not path:
            self.skipTest("shared sample absent")
        pixbuf = GdkPixbuf.Pixbuf.new_from_file(path)
        self.assertEqual((pixbuf.get_width(), pixbuf.get_height()), (1080, 1920))  # not the halved cells
        data = pixels(pixbuf)
        coloured = sum(1 for i in range(0, len(data), 3 * 97) if not data[i] == data[i + 1] == data[i + 2])
        self.assertGreater(coloured, len(data) // (3 * 97) // 4)
        # Not black: the stretch brings the sky up.
        self.assertGreater(sum(data[::101]) / len(data[::101]), 20)

    def test_a_program_may_draw_on_the_picture_it_was_given(self):
        # The pixbuf lies over the decoder's answer: drawing on it must work and change
        # nothing but that pixbuf.
        for path in self.picture_files()[1:3]:
            with self.subTest(path=os.path.basename(path)):
                first = GdkPixbuf.Pixbuf.new_from_file(path)
                original = pixels(first)
                first.fill(0x204060ff)
                self.assertEqual(pixels(first)[:6], bytes([0x20, 0x40, 0x60] * 2))
                again = GdkPixbuf.Pixbuf.new_from_file(path)
                self.assertEqual(pixels(again), original)
                del first, again

    def test_gdk_pixbuf_thumbnailer_writes_the_picture(self):
        tool = shutil.which("gdk-pixbuf-thumbnailer")
        if not tool:
            self.skipTest("gdk-pixbuf-thumbnailer is not installed")
        for path in self.picture_files()[:4]:
            with self.subTest(path=os.path.basename(path)):
                out = os.path.join(WORK, "gdk-%s.png" % os.path.basename(path))
                run = subprocess.run([tool, "-s", "256", path, out], capture_output=True)
                self.assertEqual(run.returncode, 0, run.stderr.decode())
                made = GdkPixbuf.Pixbuf.new_from_file(out)
                expected, expected_hurried = thumbnailer_png(path, 256)
                self.assertEqual((made.get_width(), made.get_height()),
                                 (expected.get_width(), expected.get_height()))
                if not expected_hurried:
                    self.assertEqual(pixels(made), pixels(expected))

    def test_damaged_files_give_an_error(self):
        cut = os.path.join(WORK, "cut.fits")
        with open(self.large, "rb") as f:
            data = f.read()
        with open(cut, "wb") as f:
            f.write(data[:len(data) // 2])
        bad_xisf = os.path.join(WORK, "bad.xisf")
        with open(bad_xisf, "wb") as f:
            f.write(b"XISF0100" + struct.pack("<II", 999999, 0) + b"<xisf" * 10)
        # The reason the thumbnailer gives reaches the viewer's error too.
        reasons = {cut: "Cannot show this file: the file ends at byte %d, but" % (len(data) // 2),
                   bad_xisf: "Cannot show this file: the file ends at byte 66, inside its "
                             "999999-byte XML header",
                   self.header_only: "Cannot show this file: the file ends at byte"}
        for path, reason in reasons.items():
            for load in (lambda p: GdkPixbuf.Pixbuf.new_from_file(p),
                         lambda p: GdkPixbuf.Pixbuf.new_from_file_at_size(p, 256, 256)):
                with self.subTest(path=os.path.basename(path)):
                    with self.assertRaises(GLib.Error) as caught:
                        load(path)
                    self.assertIn(reason, caught.exception.message)


if __name__ == "__main__":
    unittest.main(verbosity=2)
