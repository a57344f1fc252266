#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/run_program.h"
#include "tests/support/ser_writer.h"
#include "tests/support/star_field.h"
#include "tests/support/temp_dir.h"

namespace {

using sv::test::ProgramRun;
using sv::test::runProgram;

const char* const kHeader = "file,stars,hfr,fwhm,eccentricity,background,noise,flags";

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string f; std::getline(in, f, ',');) out.push_back(f);
  if (!line.empty() && line.back() == ',') out.push_back("");
  return out;
}

std::vector<uint8_t> frame(double fwhm, uint32_t seed) {
  sv::test::FieldSpec spec;
  spec.width = spec.height = 256;
  spec.stars = 60;
  spec.psf.fwhm = fwhm;
  spec.seed = seed;
  return sv::test::starFieldFits(sv::test::makeStarField(spec));
}

class MeasureProgram : public ::testing::Test {
 protected:
  ProgramRun run(const std::vector<std::string>& args) {
    return runProgram(SV_MEASURE_PATH, args, {{"XDG_CACHE_HOME", cache_.path()}});
  }
  sv::test::TempDir night_, cache_;
};

TEST_F(MeasureProgram, CsvOfAFolder) {
  night_.write("light_003.fits", frame(3.0, 3));
  night_.write("light_001.fits", frame(3.2, 1));
  night_.write("light_002.fits", frame(2.8, 2));
  night_.write("notes.txt", "seeing was poor after midnight\n");
  const ProgramRun r = run({"--csv", night_.path()});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const std::vector<std::string> out = lines(r.out);
  ASSERT_EQ(out.size(), 4u) << r.out;
  EXPECT_EQ(out[0], kHeader);
  for (size_t i = 1; i < out.size(); ++i) {
    const std::vector<std::string> f = fields(out[i]);
    ASSERT_EQ(f.size(), 8u) << out[i];
    EXPECT_EQ(f[0], night_.path() + "/light_00" + std::to_string(i) + ".fits") << "by name";
    EXPECT_GT(std::stoi(f[1]), 10) << out[i];
    EXPECT_GT(std::stod(f[2]), 0.5) << out[i];
  }
  // The note is told about, and counts against nothing.
  EXPECT_NE(r.err.find("notes.txt: not an image"), std::string::npos) << r.err;
  // Nothing is written among the frames.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(night_.path()))
    ++entries;
  EXPECT_EQ(entries, 4u);
}

TEST_F(MeasureProgram, SortsByTheKeyAsked) {
  night_.write("a.fits", frame(4.5, 1));
  night_.write("b.fits", frame(2.5, 2));
  night_.write("c.fits", frame(3.5, 3));
  const ProgramRun r = run({"--csv", "--sort", "hfr", night_.path()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::vector<std::string> out = lines(r.out);
  ASSERT_EQ(out.size(), 4u);
  std::vector<std::string> order;
  for (size_t i = 1; i < out.size(); ++i)
    order.push_back(std::filesystem::path(fields(out[i])[0]).filename().string());
  EXPECT_EQ(order, (std::vector<std::string>{"b.fits", "c.fits", "a.fits"}));
}

TEST_F(MeasureProgram, RecursiveReachesSubfolders) {
  night_.write("top.fits", frame(3.0, 1));
  night_.write("flats/deep.fits", frame(3.0, 2));
  const struct {
    std::vector<std::string> args;
    size_t rows;
  } cases[] = {{{"--csv", night_.path()}, 1}, {{"--csv", "--recursive", night_.path()}, 2}};
  for (const auto& c : cases) {
    const ProgramRun r = run(c.args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(lines(r.out).size(), c.rows + 1) << r.out;
  }
}

// The second run reads the stored measures: same figures, and the store is the user's.
TEST_F(MeasureProgram, StoresItsMeasures) {
  const std::string file = night_.write("light.fits", frame(3.0, 1));
  const ProgramRun first = run({"--csv", "--jobs", "1", file});
  ASSERT_EQ(first.exitCode, 0) << first.err;
  const std::string db = cache_.path() + "/skyvane/measures.sqlite3";
  struct stat st {};
  ASSERT_EQ(::stat(db.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const ProgramRun second = run({"--csv", file});
  EXPECT_EQ(second.out, first.out);
}

// Exit status and what goes to standard error, for each way a run can go wrong.
TEST_F(MeasureProgram, RefusalsAndExitCodes) {
  const std::string good = night_.write("good.fits", frame(3.0, 1));
  std::vector<uint8_t> cut = frame(3.0, 2);
  cut.resize(cut.size() / 2);
  const std::string truncated = night_.write("cut.fits", cut);
  const std::string text = night_.write("log.txt", "guiding rms 0.8\"\n");
  const struct {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    const char* err;  // in standard error, or null for nothing there
  } cases[] = {
      {"an image", {good}, 0, nullptr},
      {"an image and a note", {good, text}, 0, "log.txt: not an image"},
      {"a cut-short image", {good, truncated}, 1, "cut.fits:"},
      {"a missing file", {good, night_.path() + "/none.fits"}, 1, "none.fits: no such file"},
      {"an unknown option", {"--fast", good}, 2, "unknown option --fast"},
      {"no path", {"--csv"}, 2, "no file or folder"},
      {"zero jobs", {"--jobs", "0", good}, 2, "not a number of jobs"},
      {"a bad sort key", {"--sort", "colour", good}, 2, "no such sort key"},
  };
  for (const auto& c : cases) {
    const ProgramRun r = run(c.args);
    ASSERT_TRUE(r.exited) << c.name;
    EXPECT_EQ(r.exitCode, c.exitCode) << c.name << ": " << r.err;
    if (c.err)
      EXPECT_NE(r.err.find(c.err), std::string::npos) << c.name << ": " << r.err;
    else
      EXPECT_EQ(r.err, "") << c.name;
  }
}

// The table shows every frame measured, and no progress when standard error is no terminal.
TEST_F(MeasureProgram, Table) {
  night_.write("light_001.fits", frame(3.0, 1));
  night_.write("light_002.fits", frame(3.0, 2));
  const ProgramRun r = run({night_.path()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::vector<std::string> out = lines(r.out);
  ASSERT_EQ(out.size(), 3u) << r.out;
  EXPECT_EQ(out[0].rfind("file", 0), 0u) << out[0];
  EXPECT_NE(out[1].find("light_001.fits"), std::string::npos);
  EXPECT_NE(out[2].find("light_002.fits"), std::string::npos);
  EXPECT_EQ(r.err, "");
}

// A capture of a star field through changing seeing: the fourth of five frames is sharp,
// the others spread each star's light over twice the width. It is measured on the frame
// its pictures show, the sharp one, and the table says so, also from the store.
TEST_F(MeasureProgram, ACaptureIsMeasuredOnTheFrameItsPicturesShow) {
  std::vector<sv::test::StarField> seeing;
  for (uint32_t f = 0; f < 5; ++f) {
    sv::test::FieldSpec field;
    field.width = field.height = 128;
    field.stars = 40;
    field.margin = 10;
    const double fwhm = f == 3 ? 2.5 : 5.0;
    field.psf.fwhm = fwhm;
    // The same stars of the same flux: the peak falls as the square of the width.
    const double dim = (2.5 / fwhm) * (2.5 / fwhm);
    field.minSnr = 40 * dim;
    field.maxSnr = 400 * dim;
    field.seed = 7;
    seeing.push_back(sv::test::makeStarField(field));
  }
  const std::string capture = night_.write(
      "capture.ser", sv::test::SerWriter(128, 128, 16)
                         .frames(5)
                         .samples([&seeing](uint64_t f, uint32_t x, uint32_t y, uint32_t) {
                           return uint32_t{sv::test::clampAdu(seeing[f].adu[y * 128 + x])};
                         })
                         .bytes());
  const std::string note = capture + ": frame 4 of 5 measured, the sharpest of 5 sampled";
  for (const char* pass : {"measured", "from the store"}) {
    SCOPED_TRACE(pass);
    const ProgramRun table = run({capture});
    ASSERT_EQ(table.exitCode, 0) << table.err;
    const std::vector<std::string> out = lines(table.out);
    ASSERT_EQ(out.size(), 4u) << table.out;
    EXPECT_EQ(out[2], "");
    EXPECT_EQ(out[3], note);
  }
  // The CSV is the figures alone: an HFR of the sharp frame's stars, not the soft ones'.
  const ProgramRun csv = run({"--csv", capture});
  ASSERT_EQ(csv.exitCode, 0) << csv.err;
  const std::vector<std::string> out = lines(csv.out);
  ASSERT_EQ(out.size(), 2u) << csv.out;
  const std::vector<std::string> f = fields(out[1]);
  ASSERT_EQ(f.size(), 8u);
  EXPECT_GT(std::stod(f[2]), 0.8);
  EXPECT_LT(std::stod(f[2]), 1.6);  // HFR about half the FWHM of 2.5
}

}  // namespace
