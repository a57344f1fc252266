/*
 * Runs the sample generator as a separate program and checks it from outside. The first tests
 * cover its command line: exit code, both output streams and what appears in a fresh folder. The
 * last one generates the gallery and passes files from it through the project's own opener and
 * thumbnail decoder, comparing what they report with what each file name promises. Brightness
 * means over boxes of the decoded picture then show that it has content and colour.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/decode/decode.h"
#include "core/open/open_image.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

using sv::test::ProgramRun;
using sv::test::runProgram;
using sv::test::TempDir;

// Compared byte for byte, so a change to the program's help must be repeated here. It is expected
// on standard output with exit code 0 when asked for, and on standard error with code 2 after a
// wrong command line.
const std::string kUsage =
    "usage: skyvane-samples [--full] OUTDIR\n"
    "\n"
    "  --full   add full-size frames for the benchmarks\n"
    "  --help   this text\n";

// Runs the generator from inside dir, so a folder it makes of an argument lands there.
ProgramRun runIn(const std::string& dir, const std::vector<std::string>& args) {
  // The word after the script becomes $0 and dir becomes $1; shift drops dir, leaving the program
  // and its arguments in "$@". The quotes keep an empty argument alive, which the empty folder
  // name case needs. exec replaces the shell, so the exit code is the program's own.
  std::vector<std::string> shellArgs = {"-c", "cd \"$1\" && shift && exec \"$@\"", "sh", dir,
                                        SV_SAMPLES_PATH};
  shellArgs.insert(shellArgs.end(), args.begin(), args.end());
  return runProgram("/bin/sh", shellArgs);
}

// Lists one level only, by name. Directory order is unspecified, so the names are sorted to make
// the list comparable. A missing folder throws, which fails the test.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(SkyvaneSamples, OptionsAreNeverTakenForTheFolder) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int exitCode;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"help", {"--help"}, 0, kUsage, ""},
      {"short help", {"-h"}, 0, kUsage, ""},
      {"help after a folder", {"out", "--help"}, 0, kUsage, ""},
      {"help with full", {"--full", "--help"}, 0, kUsage, ""},
      {"no folder", {}, 2, "", kUsage},
      {"only full", {"--full"}, 2, "", kUsage},
      {"empty folder name", {""}, 2, "", kUsage},
      {"mistyped option",
       {"--ful", "out"},
       2,
       "",
       "skyvane-samples: unknown option --ful\n" + kUsage},
      {"single-dash option", {"-full"}, 2, "", "skyvane-samples: unknown option -full\n" + kUsage},
      {"two folders",
       {"out", "more"},
       2,
       "",
       "skyvane-samples: one output folder only, not out and more\n" + kUsage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new folder for each case, so that nothing left by an earlier run can upset the check for
    // emptiness.
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const ProgramRun run = runIn(dir.path(), c.args);
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    EXPECT_TRUE(entries(dir.path()).empty()) << "nothing is written";
  }
}

TEST(SkyvaneSamples, WritesIntoTheFolderNamed) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string folder;
  };
  const Case cases[] = {
      {"plain folder", {"out"}, "out"},
      // After "--" a name that looks like an option is still a folder.
      {"dashed folder after the end of options", {"--", "--help"}, "--help"},
      {"a lone dash is a folder", {"-"}, "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const ProgramRun run = runIn(dir.path(), c.args);
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, c.folder + "\n");
    // Comparing the whole list also proves that nothing else was created beside the folder.
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{c.folder});
    const std::vector<std::string> written = entries(dir / c.folder);
    for (const char* name :
         {"m42_mono_u16.fits", "m42_mono_u16.xisf", "orion_project.lmproj", "light_.seq"})
      EXPECT_NE(std::find(written.begin(), written.end(), name), written.end()) << name;
    EXPECT_EQ(std::find(written.begin(), written.end(), "full_mono_u16_6000x4000.fits"),
              written.end())
        << "full-size frames only with --full";
  }
}

struct Picture {
  // Starts as a failure, so a file that cannot be opened is never mistaken for a decoded one.
  sv::Status status = sv::Status::Malformed;
  sv::ImageDesc desc;
  sv::Rgb8Image image;
};

// Opens, describes and decodes in that order, since decoding needs the description. The status is
// that of the last step reached, and the image stays empty if an earlier one fails.
Picture thumbnailOf(const std::string& path) {
  Picture p;
  sv::FileReader reader;
  if (!reader.open(path.c_str())) return p;
  p.status = sv::openImage(reader, p.desc, -1);
  if (p.status != sv::Status::Ok) return p;
  sv::Budget budget;
  budget.timeMs = 60000;  // every row, however busy the machine
  budget.maxBytes = 134217728;
  p.status = sv::decodeThumbnail(reader, p.desc, sv::DecodeOptions{}, budget, p.image, nullptr);
  return p;
}

// Mean of one channel over a box of the picture given in fractions of its sides.
double boxMean(const sv::Rgb8Image& im, int channel, double x0, double y0, double x1, double y1) {
  double sum = 0;
  size_t n = 0;
  for (auto y = static_cast<uint32_t>(y0 * im.height); y < static_cast<uint32_t>(y1 * im.height);
       ++y)
    for (auto x = static_cast<uint32_t>(x0 * im.width); x < static_cast<uint32_t>(x1 * im.width);
         ++x, ++n)
      sum += im.pixels[(static_cast<size_t>(y) * im.width + x) * 3 + static_cast<size_t>(channel)];
  // A box too small to hold a pixel gives 0 instead of a division by zero.
  return n ? sum / static_cast<double>(n) : 0;
}

// The gallery shows each kind of file a desktop meets: every generated image must be read
// as what its name says and give a picture with something in it.
TEST(SkyvaneSamples, EveryImageIsReadAsItsKind) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const ProgramRun run = runProgram(SV_SAMPLES_PATH, {dir.path()});
  ASSERT_TRUE(run.exited);
  ASSERT_EQ(run.exitCode, 0) << run.err;

  enum Form { Plain, Tiled, Gzipped, Capture };
  struct Case {
    const char* file;
    sv::Container container;
    uint64_t width, height;
    Form form;
  };
  const Case cases[] = {
      {"m42_mono_u16.fits", sv::Container::Fits, 1200, 800, Plain},
      {"m42_mono_u16_rice.fits.fz", sv::Container::Fits, 1200, 800, Tiled},
      {"m42_mono_u16.fits.gz", sv::Container::Fits, 1200, 800, Gzipped},
      {"rosette_rggb_u16.fits", sv::Container::Fits, 1200, 900, Plain},
      {"m42_mono_u16_zstd_sh.xisf", sv::Container::Xisf, 1200, 800, Plain},
      {"orion_project.lmproj", sv::Container::LumoraProject, 900, 600, Plain},
      {"jupiter_rggb.ser", sv::Container::Ser, 640, 480, Capture},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const Picture p = thumbnailOf(dir / c.file);
    ASSERT_EQ(p.status, sv::Status::Ok);
    EXPECT_EQ(p.desc.container, c.container);
    EXPECT_EQ(p.desc.image.width, c.width);
    EXPECT_EQ(p.desc.image.height, c.height);
    // Form is checked in both directions: a plain file must have no tiles, no gzip flag and a
    // frame count of 0, not merely lack a check.
    EXPECT_EQ(p.desc.image.tiles != nullptr, c.form == Tiled);
    EXPECT_EQ(p.desc.gzipped, c.form == Gzipped);
    EXPECT_EQ(p.desc.frames.count, c.form == Capture ? 7u : 0u);
    ASSERT_GT(p.image.width, 0u);
    // Nebula and stars lie near the middle; an empty or flat frame shows no difference.
    double lo = 255, hi = 0;
    // Steps of 0.25 are exact in binary, so the loops visit exactly 4 x 4 boxes. Green is measured
    // because it carries the signal in grey and colour pictures alike.
    for (double y = 0; y < 1; y += 0.25)
      for (double x = 0; x < 1; x += 0.25) {
        const double m = boxMean(p.image, 1, x, y, x + 0.25, y + 0.25);
        lo = std::min(lo, m);
        hi = std::max(hi, m);
      }
    EXPECT_GT(hi - lo, 8) << "the picture has no structure";
  }

  // The capture is timed at 30 frames a second, shows its sharpest frame (the fifth: the
  // seeing blurs the others), and its disk is warm cream on a black sky: the mosaic came out
  // in colour.
  const Picture ser = thumbnailOf(dir / "jupiter_rggb.ser");
  ASSERT_EQ(ser.status, sv::Status::Ok);
  EXPECT_TRUE(ser.desc.frames.timed);
  // Counted from zero, so 4 is the fifth frame.
  EXPECT_EQ(ser.desc.frames.shown, 4u);
  EXPECT_EQ(ser.desc.frames.ranked, 7u);
  // Seven frames have six gaps. The division comes first and drops the remainder: 10000000 / 30 =
  // 333333 ticks, 1999998 in all and not 2000000.
  EXPECT_EQ(ser.desc.frames.lastTicks - ser.desc.frames.firstTicks, 6u * (10000000u / 30u));
  EXPECT_EQ(ser.desc.frames.colour, "RGGB");
  EXPECT_LT(boxMean(ser.image, 1, 0, 0, 0.1, 0.1), 10) << "the sky stays black";
  // Both boxes cover the same small area at the centre, on the disk. A mosaic left grey would give
  // equal means, so a red lead of more than 20 shows that colour was rebuilt.
  const double red = boxMean(ser.image, 0, 0.45, 0.4, 0.55, 0.6);
  const double blue = boxMean(ser.image, 2, 0.45, 0.4, 0.55, 0.6);
  EXPECT_GT(red, blue + 20);
}

}  // namespace
