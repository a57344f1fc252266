// The thumbnailer as the file manager runs it: a separate process, its exit status, its
// one line on standard error and the PNG it leaves behind. It reads the settings of the
// config home the tests run with, which holds none: the pictures are the defaults'.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "render/preferences.h"
#include "tests/support/fits_writer.h"
#include "tests/support/hostile_files.h"
#include "tests/support/lmproj_writer.h"
#include "tests/support/png_reader.h"
#include "tests/support/rgb_levels.h"
#include "tests/support/run_program.h"
#include "tests/support/sample_files.h"
#include "tests/support/ser_writer.h"
#include "tests/support/special_files.h"
#include "tests/support/synthetic_sky.h"
#include "tests/support/xisf_writer.h"

namespace {

using sv::test::Frame;
using sv::test::Png;
using sv::test::ProgramRun;
using sv::test::readPng;
using sv::test::TempDir;
using sv::test::writeFile;

// Passes no environment changes; tests that need a config home of their own or a shell around the
// program call runProgram directly.
ProgramRun thumbnailer(const std::vector<std::string>& args) {
  return sv::test::runProgram(SV_THUMBNAILER_PATH, args);
}

// Mean spread between the strongest and weakest channel: 0 for a grey picture.
double colourfulness(const Png& p) {
  // A pixel of 200, 120, 40 adds 160, and the sum is divided by the number of pixels. The braced
  // list makes std::minmax return values; with two plain arguments it would return references. An
  // empty picture gives 0 instead of a division by zero.
  double sum = 0;
  for (size_t i = 0; i < p.rgb.size(); i += 3) {
    const auto [lo, hi] = std::minmax({p.rgb[i], p.rgb[i + 1], p.rgb[i + 2]});
    sum += hi - lo;
  }
  return p.rgb.empty() ? 0.0 : sum / static_cast<double>(p.rgb.size() / 3);
}

// Everything readable through fd from its start, as a caller holding OUTPUT open sees it.
std::string readThrough(int fd) {
  // pread takes its own offset, so the read starts at byte 0 wherever the descriptor's position
  // is, and leaves that position alone. An error ends the loop just as the end of the file does,
  // with the bytes read so far.
  std::string bytes;
  char chunk[65536];
  for (off_t at = 0;;) {
    const ssize_t n = pread(fd, chunk, sizeof chunk, at);
    if (n <= 0) break;
    bytes.append(chunk, static_cast<size_t>(n));
    at += n;
  }
  return bytes;
}

// A file that cannot be opened looks the same as an empty one here; endsWithIend is false for
// both.
std::string fileBytes(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string bytes = readThrough(fd);
  close(fd);
  return bytes;
}

// A whole PNG ends with its IEND chunk; anything after it is left over from before.
bool endsWithIend(const std::string& bytes) {
  static const char kIend[] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', '\xae', 'B', '`', '\x82'};
  // The size is tested first because the subtraction would wrap around for a shorter string. The
  // chunk starts with zero bytes, so its length must come from sizeof, not from a C string
  // function.
  return bytes.size() > sizeof kIend &&
         bytes.compare(bytes.size() - sizeof kIend, sizeof kIend, kIend, sizeof kIend) == 0;
}

bool exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// Sorted, since readdir promises no order and the tests compare whole lists. Dot files are
// included, so a hidden temporary file left behind shows up. A folder that cannot be opened gives
// an empty list.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

constexpr size_t kStars = 3;

Frame skyFrame(uint32_t w, uint32_t h) {
  return sv::test::starrySky(w, h, kStars);
}

// A BITPIX of -32 means 32-bit floating-point samples, so the frame's values are stored without
// conversion to integers.
std::vector<uint8_t> floatFits(const Frame& f) {
  sv::test::FitsWriter w;
  w.primary(-32, {f.width, f.height}).end();
  return w.samples(f.values).bytes();
}

// FITS 16-bit samples are signed, so unsigned values are stored less 32768 and BZERO adds it back:
// 0 is written as -32768 and 65535 as 32767. The subtraction is done in 32 bits, and only the
// result, which then fits, is narrowed.
std::vector<uint8_t> cubeFits(const Frame& rgb) {
  sv::test::FitsWriter w;
  w.primary(16, {rgb.width, rgb.height, 3}).card("BZERO", 32768).end();
  std::vector<int16_t> raw(rgb.values.size());
  for (size_t i = 0; i < raw.size(); ++i)
    raw[i] = static_cast<int16_t>(int32_t{sv::test::toU16(rgb.values[i])} - 32768);
  return w.samples(raw).bytes();
}

std::vector<uint8_t> xisfOf(const Frame& f, const std::string& codec) {
  sv::test::XisfWriter w;
  w.image(f.width, f.height, 1, "UInt16")
      .pixels(sv::test::encodeFrame(f, sv::SampleFormat::UInt16, false))
      .codec(codec, true);
  return w.bytes();
}

// The same scene sizes go in through several formats and must come out with one geometry and a
// similar sky level, so a decoder that scales its samples differently stands out by name.
TEST(Thumbnailer, WritesStretchedThumbnailsOfGeneratedFiles) {
  TempDir dir;
  const Frame sky = skyFrame(1200, 800);
  const Frame nebula = sv::test::redNebula(1200, 800, kStars);
  const std::vector<uint8_t> xisf = xisfOf(sky, "zstd");
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    bool colour;
  };
  // The blank in the first name is there for the percent-encoding below. The project file wraps
  // the very bytes of zstd.xisf, so a failure of the project case alone points at the container.
  const Case cases[] = {
      {"M 42 u16.fits", sv::test::fitsU16(sky), false},
      {"f32.fits", floatFits(sky), false},
      {"rggb.fits",
       sv::test::fitsU16(sv::test::mosaicOf(nebula, "RGGB"),
                         [](sv::test::FitsWriter& w) { w.str("BAYERPAT", "RGGB"); }),
       true},
      {"cube.fits", cubeFits(nebula), true},
      {"zstd.xisf", xisf, false},
      {"lz4.xisf", xisfOf(sky, "lz4"), false},
      {"project.lmproj",
       sv::test::LmProjWriter().manifest("role.source=a\nimage.0.id=a\n").image(xisf).bytes(),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string input = dir / c.name;
    const std::string output = dir / (std::string(c.name) + ".png");
    ASSERT_TRUE(writeFile(input, c.file));
    // Desktops hand over percent-encoded URLs; a plain path must work as well.
    std::string url = "file://";
    // Blanks are the one character encoded here; the rest of the path goes into the URL as it is.
    for (char ch : input) url += ch == ' ' ? std::string("%20") : std::string(1, ch);
    const ProgramRun run = thumbnailer({"-s", "256", url, output});
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "");
    Png png;
    ASSERT_TRUE(readPng(output, png));
    EXPECT_FALSE(png.alpha);
    EXPECT_EQ(png.width, 256u);
    // The long side is brought to 256 and the short one follows: 800 * 256 / 1200 = 170.67,
    // rounded to 171.
    EXPECT_EQ(png.height, 171u);
    // The median stands for the sky background as long as bright objects cover less than half the
    // picture; a mean would be pulled up by them.
    const int level = sv::test::medianLevel(png.rgb);
    EXPECT_GT(level, 35) << "sky too dark";
    EXPECT_LT(level, 100) << "sky washed out";
    if (c.colour) {
      // Sums over the 20 x 20 block around the centre, x 118 to 137 and y 75 to 94. That is 400
      // pixels, so the limit below asks for red to exceed green by more than 20 levels on average.
      double red = 0, green = 0;
      for (size_t y = 75; y < 95; ++y)
        for (size_t x = 118; x < 138; ++x) {
          red += png.at(x, y)[0];
          green += png.at(x, y)[1];
        }
      EXPECT_GT(red, green + 20.0 * 400) << "the red nebula is not red";
    } else {
      // Not exactly 0: an average spread below one level is still taken as grey.
      EXPECT_LT(colourfulness(png), 1.0);
    }
  }
}

// The settings of the config home the desktop gives (XDG_CONFIG_HOME) shape the picture:
// with the stretch off the linear sky stays near black, and a brighter target lifts it.
TEST(Thumbnailer, DrawsWithTheSettingsOfItsConfigHome) {
  TempDir dir;
  const std::string input = dir / "sky.fits";
  ASSERT_TRUE(writeFile(input, sv::test::fitsU16(skyFrame(600, 400))));
  struct Case {
    const char* what;
    sv::mac::Preferences prefs;
  };
  // Each variant departs from the defaults in one setting, so a change in level can be put down to
  // that setting.
  sv::mac::Preferences off, brighter;
  off.autoStretch = false;
  brighter.brightness = sv::mac::Brightness::Brighter;
  // The order matters: the checks at the end use index 0 as the baseline, 1 for the stretch and 2
  // for the brightness.
  const Case cases[] = {{"defaults", {}}, {"no stretch", off}, {"brighter", brighter}};
  int levels[3] = {};
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    // A folder for each case, so that a run cannot pick up the settings of the one before.
    const std::string config = dir / ("config-" + std::to_string(i));
    ASSERT_TRUE(sv::mac::savePreferencesTo(config + "/org.skyvane.Skyvane.preferences.plist",
                                           cases[i].prefs));
    const std::string output = dir / ("out-" + std::to_string(i) + ".png");
    const ProgramRun run = sv::test::runProgram(SV_THUMBNAILER_PATH, {"-s", "256", input, output},
                                                {{"XDG_CONFIG_HOME", config}});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    Png png;
    ASSERT_TRUE(readPng(output, png));
    levels[i] = sv::test::medianLevel(png.rgb);
  }
  // With a default level of 80, the unstretched picture must be below 40 and the brighter one
  // above 90. Comparing with the baseline spares the test from pinning the exact levels.
  EXPECT_LT(levels[1], levels[0] / 2) << "the stretch setting was not followed";
  EXPECT_GT(levels[2], levels[0] + 10) << "the brightness setting was not followed";
}

// A planetary capture drawn as the capture program showed it: an orange disk on a black
// sky, through the confined process the file manager runs.
TEST(Thumbnailer, DrawsAPlanetaryCaptureAsADiskOnBlack) {
  TempDir dir;
  // The frame number is ignored, so all five frames are alike and the expected picture does not
  // depend on which one is drawn.
  const auto planet = [](uint64_t, uint32_t x, uint32_t y, uint32_t) -> uint32_t {
    const int dx = static_cast<int>(x) - 320, dy = static_cast<int>(y) - 240;
    // A fixed pattern of 0 to 4, the same on each run, so that the areas are not perfectly flat.
    const uint32_t noise = (x * 7 + y * 3) % 5;
    // The disk has a radius of 150 around the middle of the 640 x 480 frame. Sky samples are 30 to
    // 34 of the 4095 that 12 bits hold, about 2 on a scale of 255.
    if (dx * dx + dy * dy > 150 * 150) return 30 + noise;
    // RGGB: red sites bright, green half as bright, blue faint.
    const bool red = x % 2 == 0 && y % 2 == 0, blue = x % 2 == 1 && y % 2 == 1;
    return (red ? 3400u : blue ? 700u : 1700u) + noise;
  };
  const std::string input = dir / "jupiter.ser";
  ASSERT_TRUE(writeFile(
      input, sv::test::SerWriter(640, 480, 12).color(8).frames(5).samples(planet).bytes()));
  const std::string output = dir / "jupiter.png";
  const ProgramRun run = thumbnailer({"-s", "256", input, output});
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  Png png;
  ASSERT_TRUE(readPng(output, png));
  EXPECT_EQ(png.width, 256u);
  // 480 * 256 / 640 = 192.
  EXPECT_EQ(png.height, 192u);
  // The picture is reduced by 2.5, so this pixel comes from about (25, 25), well outside the disk,
  // and the next one from its centre at (320, 240).
  const uint8_t* sky = png.at(10, 10);
  const uint8_t* disk = png.at(128, 96);
  // Unstretched, the sky comes to about 2, within the limit of 4; an automatic stretch that lifted
  // the background would go over it.
  EXPECT_LE(std::max({sky[0], sky[1], sky[2]}), 4) << "the sky is not black";
  // 3400 * 255 / 4095 is 211 in whole numbers. The tolerance of 4 leaves room for the pattern, the
  // reduction and rounding, but not for a different tone curve.
  EXPECT_NEAR(disk[0], 3400 * 255 / 4095, 4) << "the disk is not as bright as captured";
  EXPECT_GT(disk[0], disk[1]);
  // Red above green above blue makes the disk orange; with red and blue sites swapped, this order
  // would turn round.
  EXPECT_GT(disk[1], disk[2]);
}

TEST(Thumbnailer, WritesNothingAndSaysWhyForWhatIsNotAnImage) {
  TempDir dir;
  const std::vector<uint8_t> fits = sv::test::fitsU16(skyFrame(300, 200));
  const std::vector<uint8_t> xisf = xisfOf(skyFrame(300, 200), "");
  ASSERT_TRUE(writeFile(dir / "notes.fits", {'c', 'l', 'e', 'a', 'r', ' ', 's', 'k', 'y', '\n'}));
  ASSERT_TRUE(writeFile(dir / "empty.xisf", ""));
  // One header block of 2880 bytes and 4000 of the 120000 data bytes: the header is whole and
  // promises more than the file holds.
  ASSERT_TRUE(
      writeFile(dir / "cut.fits", std::vector<uint8_t>(fits.begin(), fits.begin() + 2880 + 4000)));
  ASSERT_TRUE(writeFile(dir / "cut.xisf", std::vector<uint8_t>(xisf.begin(), xisf.end() - 5000)));
  ASSERT_EQ(mkdir((dir / "folder.fits").c_str(), 0700), 0);
  // Opening a FIFO for reading waits for a writer: the thumbnailer must not try.
  ASSERT_EQ(mkfifo((dir / "pipe.fits").c_str(), 0600), 0);
  // Taken after all the inputs are made; the folder must look the same after each refused run.
  const std::vector<std::string> before = namesIn(dir.path());
  // The last name, absent.fits, is never created, so a missing input is covered as well.
  for (const char* name : {"notes.fits", "empty.xisf", "cut.fits", "cut.xisf", "folder.fits",
                           "pipe.fits", "absent.fits"}) {
    SCOPED_TRACE(name);
    const std::string output = dir / "out.png";
    const ProgramRun run = thumbnailer({"-s", "256", dir / name, output});
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_FALSE(exists(output));
    EXPECT_EQ(run.err.rfind("skyvane-thumbnailer: ", 0), 0u) << run.err;
    // Exactly one line break: the reason is a single line, with no second message from a library
    // or a helper process.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    // Checking the output path alone would miss a temporary file under another name.
    EXPECT_EQ(namesIn(dir.path()), before) << "something was left behind";
  }
}

// What is no regular file is refused before a byte of it is read, saying what it is: the
// FIFO has a writer that never writes (a read would wait for ever), the device never ends.
TEST(Thumbnailer, RefusesWhatIsNoFileSayingWhatItIs) {
  TempDir dir;
  // Held in a named object for the whole test, since the special files have to stay usable while
  // the runs go on.
  const sv::test::SpecialFiles special(dir.path());
  // Without this count the loop would pass on an empty list.
  ASSERT_EQ(special.files().size(), 4u);
  for (const sv::test::SpecialFile& f : special.files()) {
    SCOPED_TRACE(f.kind);
    const std::string output = dir / "out.png";
    const ProgramRun run = thumbnailer({"-s", "128", f.path, output});
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.exitCode, 1);
    // The whole line is compared, so extra words before, between or after the reason and the path
    // fail too.
    EXPECT_EQ(run.err, "skyvane-thumbnailer: the file " + sv::test::SpecialFiles::reason(f) + ": " +
                           f.path + "\n");
    EXPECT_FALSE(exists(output));
  }
}

// Each kind of damage, and each thing Skyvane does not read, says what it is: the line a
// user reads, pinned whole, so that a change of reason shows here.
TEST(Thumbnailer, EachRefusalSaysWhatIsWrong) {
  TempDir dir;
  const Frame sky = skyFrame(300, 200);
  const std::vector<uint8_t> fits = sv::test::fitsU16(sky);
  const std::vector<uint8_t> xisf = xisfOf(sky, "");
  sv::test::FitsWriter noEnd;
  // The header is padded to a full block without an END card, which gives the 2880 bytes that the
  // expected reason names.
  noEnd.primary(16, {300, 200}).padHeader();
  sv::test::FitsWriter bitpix12;
  // The data area is filled so that the file is not also too short, which could hide the complaint
  // about BITPIX.
  bitpix12.primary(12, {300, 200}).end().zeros(300 * 200 * 2);
  sv::test::FitsWriter wide;
  // 200000 passes the side limit of 100000 although the image has just two rows and all its data,
  // so the side itself must be what is refused.
  wide.primary(16, {200000, 2}).end().zeros(200000 * 2 * 2);
  sv::test::FitsWriter wavelet;
  wavelet.primary(8, {}).end();
  // A table of one row, 8 bytes wide: the column is a variable-length array descriptor, two 32-bit
  // numbers. The other keywords describe an ordinary 300 x 200 image, which leaves the compression
  // name as the thing to refuse.
  wavelet.extension("BINTABLE", 8, {8, 1})
      .card("TFIELDS", 1)
      .str("TTYPE1", "COMPRESSED_DATA")
      .str("TFORM1", "1PB(0)")
      .logical("ZIMAGE", true)
      .card("ZBITPIX", 16)
      .card("ZNAXIS", 2)
      .card("ZNAXIS1", 300)
      .card("ZNAXIS2", 200)
      .str("ZCMPTYPE", "WAVELET")
      .end()
      .zeros(8);
  sv::test::XisfWriter brotli;
  // The attribute text is set by hand while the pixels stay plain samples. The refusal has to come
  // from the codec's name, with 120000 = 300 * 200 * 2 as the size it claims.
  brotli.image(300, 200, 1, "UInt16")
      .pixels(sv::test::encodeFrame(sky, sv::SampleFormat::UInt16, false))
      .compressionText = "brotli:120000";
  sv::test::XisfWriter half;
  // Given no pixels, as the sample format in the header should be enough to refuse it.
  half.image(300, 200, 1, "Float16");
  const std::vector<uint8_t> brokenXml = sv::test::rawXisf(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<xisf version=\"1.0\">\n"
      "<Image geometry=\"300:200:1\" sampleFormat=\"UInt16\" location=\"attachment:4112:120000\"\n"
      "<Property id=\"Observation:Object:Name\" type=\"String\" value=\"M42\"/>\n</xisf>\n");
  // A gzip header, an empty stream and a trailer that claims 4 GiB.
  std::vector<uint8_t> cutSer = sv::test::SerWriter(300, 200, 16).frames(1).bytes();
  // A 178-byte header and one frame of 300 * 200 * 2 = 120000 bytes make 120178; less 1000, the
  // file ends at 119178. Both numbers are in the expected reason.
  cutSer.resize(cutSer.size() - 1000);
  // A frame is 60000 * 50000 pixels of 6 bytes, 18000000000 in all. Two thousand million of them
  // come to 3.6e19 bytes, past 2^64 at about 1.8e19, so a plain 64-bit product would wrap to a
  // smaller number. The file itself holds no frame.
  const std::vector<uint8_t> hugeSer =
      sv::test::SerWriter(60000, 50000, 16).color(100).frames(0).declaredFrames(2000000000).bytes();
  const std::vector<uint8_t> gzipLie = {0x1f, 0x8b, 8, 0, 0, 0, 0,    0,    0,    3,
                                        3,    0,    0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff};

  // The reason is compared as a prefix, which lets broken.xisf leave out the XML parser's own
  // wording.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string reason;
  };
  const Case cases[] = {
      {"notes.fits", {'c', 'l', 'e', 'a', 'r', '\n'}, "not a FITS, XISF, SER or project file"},
      {"cut.fits", std::vector<uint8_t>(fits.begin(), fits.begin() + 2880 + 4000),
       "the file ends at byte 6880, but the image's data run to byte 122880"},
      {"no_end.fits", noEnd.bytes(), "header 1 has no END card (the file ends at byte 2880)"},
      {"bitpix12.fits", bitpix12.bytes(), "BITPIX 12 is not a FITS sample format"},
      {"wide.fits", wide.bytes(),
       "a 200000 x 2 image is beyond the largest side Skyvane reads (100000)"},
      {"wavelet.fits.fz", wavelet.bytes(),
       "ZCMPTYPE 'WAVELET' is not a tile compression Skyvane reads"},
      {"cut.xisf", std::vector<uint8_t>(xisf.begin(), xisf.end() - 5000),
       "the file ends at byte " + std::to_string(xisf.size() - 5000) +
           ", but the image's data run to byte " + std::to_string(xisf.size())},
      {"brotli.xisf", brotli.bytes(), "XISF compression \"brotli\" is unknown"},
      {"float16.xisf", half.bytes(), "XISF sample format \"Float16\" is not one Skyvane reads"},
      {"broken.xisf", brokenXml,
       "the XML header is broken at line 4: "},  // the parser's own words follow
      {"cut.ser", cutSer,
       "the file ends at byte 119178, before its first frame ends at byte 120178"},
      {"huge.ser", hugeSer, "2000000000 frames of 18000000000 bytes pass 2^64 bytes"},
      {"lie.fits.gz", gzipLie,
       "a gzip file Skyvane cannot inflate: the gzip trailer claims 4294967295 bytes, more "
       "than 20 compressed bytes can hold"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(writeFile(dir / c.name, c.bytes));
    const std::string output = dir / "out.png";
    const ProgramRun run = thumbnailer({"-s", "256", dir / c.name, output});
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_FALSE(exists(output));
    const std::string head = "skyvane-thumbnailer: no thumbnail: " + c.reason;
    // substr stops at the end of a short message, so an unexpected one fails the comparison and is
    // printed.
    EXPECT_EQ(run.err.substr(0, head.size()), head) << run.err;
    const std::string tail = std::string(c.name) + "\n";
    // Needed before the subtraction below: with a message shorter than the tail it would wrap, and
    // substr would throw instead of failing the check.
    ASSERT_GE(run.err.size(), tail.size());
    EXPECT_EQ(run.err.substr(run.err.size() - tail.size()), tail);
  }
}

// The crafted hostile files: each gives a picture within the budget or is refused, and the
// reason of each refusal is pinned, so that a change of reason is a visible change.
TEST(Thumbnailer, EachHostileFileGivesAPictureOrItsReason) {
  TempDir dir;
  const std::filesystem::path crafted = std::filesystem::path(dir.path()) / "crafted";
  sv::test::makeHostileFiles(crafted);
  // Maps a file name to "picture" or to the bare reason. The numbers follow from the claims: a
  // 100000 x 100000 image of 2-byte samples needs 20000000000 bytes, and with the 2880 of the
  // header its data run to byte 20000002880.
  const std::map<std::string, std::string> want = {
      {"bomb_nan_thumbnail_then_bomb.xisf", "picture"},
      {"bomb_zlib_384m.xisf", "picture"},
      {"bomb_zstd_384m.xisf", "picture"},
      {"bomb_zstd_4096_subblocks.xisf", "picture"},
      {"bomb_zstd_over_limit.xisf",
       "the zstd-compressed block would be 402685952 bytes, more than Skyvane holds (402653184)"},
      {"bomb_zstd_sh_384m.xisf", "picture"},
      {"claim_gzip_tile_1m_as_8000_square.fits",
       "tile 1 of the compressed image does not decode: its data are damaged"},
      {"claim_gzip_trailer_384m.fits.gz",
       "a gzip file Skyvane cannot inflate: the gzip trailer claims 402656064 bytes, more than "
       "1124 compressed bytes can hold"},
      {"claim_lz4_1m_as_10000_square.xisf",
       "lz4 sub-block 1 cannot hold the 200000000 bytes it claims (4122 compressed)"},
      {"claim_lz4_1m_as_14000_square.xisf",
       "lz4 sub-block 1 cannot hold the 392000000 bytes it claims (4122 compressed)"},
      {"claim_zlib_inline_1m_as_10000_square.xisf",
       "zlib sub-block 1 cannot hold the 200000000 bytes it claims (1039 compressed)"},
      {"claim_zlib_inline_1m_as_14000_square.xisf",
       "zlib sub-block 1 cannot hold the 392000000 bytes it claims (1039 compressed)"},
      {"claim_zstd_frame_1m_as_10000_square.xisf",
       "zstd sub-block 1 cannot hold the 200000000 bytes it claims (50 compressed)"},
      {"claim_zstd_frame_1m_as_14000_square.xisf",
       "zstd sub-block 1 cannot hold the 392000000 bytes it claims (50 compressed)"},
      {"ends_early_lz4_claims_384m.xisf",
       "lz4 sub-block 1 does not decompress: the data are damaged"},
      {"ends_early_zlib_claims_384m.xisf",
       "zlib sub-block 1 does not decompress: the data are damaged"},
      {"ends_early_zstd_frame_claims_384m.xisf",
       "zstd sub-block 1 does not decompress: the data are damaged"},
      {"fits_100k_rgb_f64_cube_sparse.fits", "picture"},
      {"fits_100k_square_bayer_sparse.fits", "picture"},
      {"fits_100k_square_in_one_block.fits",
       "the file ends at byte 2880, but the image's data run to byte 20000002880"},
      {"fits_100k_square_sparse.fits", "picture"},
      {"fits_64_hdus_512_blocks.fits", "picture"},
      {"lmproj_4096_images.lmproj", "picture"},
      {"lmproj_4m_of_ids.lmproj", "picture"},
      {"ser_100k_square_rgb16_sparse.ser", "picture"},
      {"ser_frames_past_2_64.ser", "4000000000 frames of 60000000000 bytes pass 2^64 bytes"},
      {"ser_header_alone.ser",
       "the file ends at byte 178, before its first frame ends at byte 4147378"},
      {"xisf_100k_16ch_f64_sparse.xisf", "picture"},
      {"xisf_100k_rgb_normal_sparse.xisf", "picture"},
      {"xisf_100k_square_in_4k.xisf",
       "the image's data hold 1024 bytes of the 20000000000 it needs"},
      {"xisf_embedded_bomb.xisf", "picture"},
      {"xisf_header_16m.xisf", "picture"},
      {"xisf_header_16m_of_entities.xisf", "picture"},
      {"xisf_header_16m_of_images.xisf", "picture"},
      {"xisf_tall_1_column_sparse.xisf", "picture"},
      {"xisf_wide_2_rows_sparse.xisf", "picture"},
      {"xisf_zstd_claims_20g.xisf",
       "the zstd-compressed block would be 20000000000 bytes, more than Skyvane holds (402653184)"},
      {"zstd_noise_at_limit_sh.xisf", "picture"},
  };
  // Results are collected and compared as one map at the end, so a crafted file without an
  // expectation fails, as does an expectation without a file, and one run reports all differences.
  std::map<std::string, std::string> got;
  for (const std::filesystem::path& f : sv::test::filesIn(crafted, "")) {
    const std::string output = dir / "out.png";
    const ProgramRun run = thumbnailer({"-s", "256", f.string(), output});
    // A run that was killed or crashed is no refusal, so it ends the test here.
    ASSERT_TRUE(run.exited) << f;
    std::string outcome = "picture";
    if (run.exitCode != 0) {
      // "skyvane-thumbnailer: no thumbnail: REASON: PATH\n" -> REASON
      const std::string head = "skyvane-thumbnailer: no thumbnail: ";
      const std::string tail = ": " + f.string() + "\n";
      // The reason is what is left between head and tail. If the message does not begin with the
      // head, or is too short for a reason, the whole of it is stored and shows in the map
      // comparison.
      outcome = run.err.size() > head.size() + tail.size() && run.err.rfind(head, 0) == 0
                    ? run.err.substr(head.size(), run.err.size() - head.size() - tail.size())
                    : run.err;
    }
    got[f.filename().string()] = outcome;
    std::filesystem::remove(f);  // sparse, but some are real megabytes
    // Each run starts without an output. After a refusal there is nothing to remove, and remove
    // then returns false without throwing.
    std::filesystem::remove(output);
  }
  EXPECT_EQ(got, want);
}

TEST(Thumbnailer, ReplacesAnExistingOutputWholeAndLeavesNoTemporaryFile) {
  TempDir dir;
  ASSERT_TRUE(writeFile(dir / "sky.fits", sv::test::fitsU16(skyFrame(400, 300))));
  // Longer than a 128 x 96 picture can be even uncompressed at 3 bytes a pixel (36864), so writing
  // over it without cutting it off would leave old bytes at the end.
  ASSERT_TRUE(writeFile(dir / "sky.png", std::vector<uint8_t>(100000, 'x')));
  const ProgramRun run = thumbnailer({"-s", "128", dir / "sky.fits", dir / "sky.png"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  Png png;
  ASSERT_TRUE(readPng(dir / "sky.png", png));
  EXPECT_EQ(png.width, 128u);
  EXPECT_EQ(png.height, 96u);
  // A PNG reader may stop at IEND and never see what follows, so readPng alone does not prove that
  // the old bytes are gone.
  EXPECT_TRUE(endsWithIend(fileBytes(dir / "sky.png"))) << "the old bytes were not cut off";
  EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"sky.fits", "sky.png"}));

  // A failed request keeps the previous picture rather than destroying it.
  ASSERT_TRUE(writeFile(dir / "notes.fits", {'n', 'o', '\n'}));
  // The same output is named again, this time with an input that cannot be drawn.
  EXPECT_EQ(thumbnailer({"-s", "128", dir / "notes.fits", dir / "sky.png"}).exitCode, 1);
  EXPECT_TRUE(readPng(dir / "sky.png", png));
}

// tumbler makes OUTPUT itself, keeps the descriptor and reads the picture through it.
TEST(ThumbnailerOutput, WritesIntoTheFileItsCallerHoldsOpen) {
  TempDir dir;
  ASSERT_TRUE(writeFile(dir / "sky.fits", sv::test::fitsU16(skyFrame(400, 300))));
  const std::string output = dir / "tumbler-AbC123.png";
  // O_EXCL makes sure that the file is new and made here, and O_RDWR lets the test read it back
  // later through this same descriptor.
  const int held = open(output.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  const ProgramRun run = thumbnailer({"-s", "128", "file://" + (dir / "sky.fits"), output});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  const std::string bytes = readThrough(held);
  Png png;
  // Decoded as the caller reads it: through its own descriptor.
  const bool decoded = readPng("/proc/self/fd/" + std::to_string(held), png);
  struct stat heldStat {
  }, pathStat{};
  ASSERT_EQ(fstat(held, &heldStat), 0);
  close(held);
  ASSERT_EQ(stat(output.c_str(), &pathStat), 0);
  // A new file renamed over OUTPUT would have another inode, and the caller's descriptor would
  // still show the empty one. The number cannot have been reused, as the old file was held open
  // during the run.
  EXPECT_EQ(heldStat.st_ino, pathStat.st_ino) << "OUTPUT was replaced by another file";
  ASSERT_TRUE(decoded) << bytes.size() << " bytes through the held descriptor";
  EXPECT_EQ(png.width, 128u);
  EXPECT_EQ(png.height, 96u);
  EXPECT_TRUE(endsWithIend(bytes));
  EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"sky.fits", "tumbler-AbC123.png"}));
}

// GNOME's factory names an OUTPUT that does not exist yet.
TEST(ThumbnailerOutput, CreatesAMissingOutputForItsOwnerOnly) {
  TempDir dir;
  ASSERT_TRUE(writeFile(dir / "sky.fits", sv::test::fitsU16(skyFrame(400, 300))));
  const std::string output = dir / "gnome-thumbnailer-x.png";
  const ProgramRun run = thumbnailer({"-s", "64", dir / "sky.fits", output});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  struct stat st {};
  ASSERT_EQ(stat(output.c_str(), &st), 0);
  // The mask takes in the set-id and sticky bits besides the permissions, so the mode must be
  // exactly read and write for the owner.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  Png png;
  ASSERT_TRUE(readPng(output, png));
  EXPECT_EQ(png.width, 64u);
  EXPECT_EQ(png.height, 48u);
}

// A write that fails part-way (here: a file-size limit far below the PNG's size) leaves
// an empty file for a caller that made OUTPUT, and no file when the thumbnailer made it.
TEST(ThumbnailerOutput, LeavesNothingThatLooksLikeAPictureWhenWritingFails) {
  TempDir dir;
  ASSERT_TRUE(writeFile(dir / "sky.fits", sv::test::fitsU16(skyFrame(400, 300))));
  // Both passes use the same path, so the first has to remove its file before the second can test
  // an output that was not there.
  for (const bool callerMadeIt : {true, false}) {
    SCOPED_TRACE(callerMadeIt ? "held open by the caller" : "not there before");
    const std::string output = dir / "out.png";
    int held = -1;
    if (callerMadeIt) {
      held = open(output.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      ASSERT_GE(held, 0);
    }
    // One 512-byte block at most; the signal ignored so that the write fails instead.
    const ProgramRun run = sv::test::runProgram(
        "/bin/sh", {"-c", "trap '' XFSZ; ulimit -f 1; exec \"$0\" \"$@\"", SV_THUMBNAILER_PATH,
                    "-s", "256", dir / "sky.fits", output});
    // An ignored signal stays ignored across exec, so passing the limit makes the write fail with
    // an error, and the program can clean up and exit by itself.
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_EQ(run.err, "skyvane-thumbnailer: cannot write: " + output + "\n");
    if (callerMadeIt) {
      // Read through the held descriptor: a partial picture must be gone from the caller's own
      // file, not just from the path.
      EXPECT_EQ(readThrough(held), "");
      EXPECT_TRUE(exists(output)) << "the caller's file was removed";
      close(held);
      unlink(output.c_str());
    } else {
      EXPECT_FALSE(exists(output));
    }
    // With the caller's file removed above, both passes must leave the input alone in the folder;
    // a temporary file would show here.
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"sky.fits"}));
  }
}

TEST(ThumbnailerOutput, RefusesAnOutputThatIsNoPlainFile) {
  TempDir dir;
  ASSERT_TRUE(writeFile(dir / "sky.fits", sv::test::fitsU16(skyFrame(200, 150))));
  ASSERT_EQ(mkdir((dir / "folder.png").c_str(), 0700), 0);
  // Opening a FIFO for writing waits for a reader: the thumbnailer must not.
  ASSERT_EQ(mkfifo((dir / "pipe.png").c_str(), 0600), 0);
  const std::vector<std::string> before = namesIn(dir.path());
  // The last name lies in a folder that does not exist: the thumbnailer must report it like the
  // others and not create the folder.
  for (const char* name : {"folder.png", "pipe.png", "missing/out.png"}) {
    SCOPED_TRACE(name);
    const ProgramRun run = thumbnailer({"-s", "64", dir / "sky.fits", dir / name});
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "skyvane-thumbnailer: cannot write: " + (dir / name) + "\n");
    EXPECT_EQ(namesIn(dir.path()), before);
  }
  // The listing above does not look inside folder.png, so a file written into it would go unseen
  // without this.
  EXPECT_TRUE(namesIn(dir / "folder.png").empty());
}

// --verbose adds one line, and only for a picture the time budget cut short or paced; the
// picture is written as without it.
TEST(Thumbnailer, VerboseAddsANoteOnlyWhenTheClockShapedThePicture) {
  TempDir dir;
  const std::string input = dir / "sky.fits";
  ASSERT_TRUE(writeFile(input, sv::test::fitsU16(skyFrame(300, 200))));
  const ProgramRun run = thumbnailer({"--verbose", "-s", "128", input, dir / "out.png"});
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  // Whether the time budget comes into play depends on the speed and load of the machine, so both
  // outcomes pass; any other text does not.
  EXPECT_TRUE(run.err.empty() || run.err == "skyvane-thumbnailer: " + input +
                                                ": the time budget shaped this picture\n")
      << run.err;
  Png png;
  ASSERT_TRUE(readPng(dir / "out.png", png));
  EXPECT_EQ(png.width, 128u);
  // 200 * 128 / 300 = 85.33, rounded to 85.
  EXPECT_EQ(png.height, 85u);
}

TEST(Thumbnailer, RejectsABadCommandLine) {
  TempDir dir;
  ASSERT_TRUE(writeFile(dir / "sky.fits", sv::test::fitsU16(skyFrame(100, 100))));
  // The input is a valid image throughout, so the command line is the one reason to refuse. The
  // last two lists pin the place of --verbose: before -s, and once.
  const std::vector<std::vector<std::string>> lines = {
      {},
      {"-s", "256", dir / "sky.fits"},
      {"-s", "big", dir / "sky.fits", dir / "out.png"},
      {"-s", "-5", dir / "sky.fits", dir / "out.png"},
      {"-x", "256", dir / "sky.fits", dir / "out.png"},
      {"--verbose", "-s", "256", dir / "sky.fits"},
      {"-s", "256", "--verbose", dir / "sky.fits", dir / "out.png"},
      {"--verbose", "--verbose", "-s", "256", dir / "sky.fits", dir / "out.png"},
  };
  for (const auto& args : lines) {
    SCOPED_TRACE(args.size());
    const ProgramRun run = thumbnailer(args);
    // Status 2 marks wrong usage, apart from the 1 given when an input or output fails.
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.err.find("usage: skyvane-thumbnailer"), std::string::npos);
    EXPECT_FALSE(exists(dir / "out.png"));
  }
}

TEST(ThumbnailerSamples, ThumbnailsEveryRealImage) {
  const std::string root = SV_SHARED_SAMPLES;
  // Skips only if both folders yield no names; with just one of them filled the test runs on that
  // one.
  SV_SKIP_WITHOUT_SAMPLES(namesIn(root + "/fits").empty() && namesIn(root + "/xisf").empty(),
                          "the shared samples are not here: " << root);
  TempDir dir;
  for (const char* kind : {"fits", "xisf"}) {
    for (const std::string& name : namesIn(root + "/" + kind)) {
      SCOPED_TRACE(name);
      const std::string output = dir / (name + ".png");
      const ProgramRun run = thumbnailer({"-s", "256", root + "/" + kind + "/" + name, output});
      ASSERT_TRUE(run.exited);
      EXPECT_EQ(run.exitCode, 0) << run.err;
      Png png;
      ASSERT_TRUE(readPng(output, png));
      // Real images come in many shapes, so only the limits are checked: neither side above 256,
      // and neither reduced to 0.
      EXPECT_LE(std::max(png.width, png.height), 256u);
      EXPECT_GT(std::min(png.width, png.height), 0u);
      // The file name is the only sign of a colour-filter frame here, so a new mosaic sample needs
      // "bayer" or "cfa" in its name to get the colour check.
      const bool mosaic =
          name.find("bayer") != std::string::npos || name.find("cfa") != std::string::npos;
      if (mosaic) {
        EXPECT_GT(colourfulness(png), 2.0) << "a colour-filter frame came out grey";
      }
    }
  }
}

}  // namespace
