// A frame measured in the confined decoder gives what the measures give in this process,
// and the reading side refuses every answer that does not add up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "decoder/measure_answer.h"
#include "decoder/measure_call.h"
#include "tests/support/star_field.h"
#include "tests/support/temp_dir.h"

namespace sv::hosts {
namespace {

std::vector<uint8_t> field(double fwhm, double eccentricity) {
  test::FieldSpec spec;
  spec.width = 320;
  spec.height = 240;
  spec.stars = 80;
  spec.psf.fwhm = fwhm;
  spec.psf.eccentricity = eccentricity;
  spec.seed = 7;
  return test::starFieldFits(test::makeStarField(spec));
}

std::vector<std::string> flat(const FrameMeasures& m) {
  std::vector<std::string> blocks;
  for (const auto& [name, value] : measurePairs(m)) {
    blocks.push_back(name);
    blocks.push_back(value);
  }
  return blocks;
}

TEST(DecoderMeasure, AnswersWhatTheMeasuresGiveHereOrWhyNot) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool measured;
  };
  const std::vector<uint8_t> notes = {'c', 'l', 'o', 'u', 'd', 'y', '\n'};
  const Case cases[] = {
      {"round.fits", field(3.0, 0.0), true},
      {"drawn.fits", field(4.0, 0.7), true},
      {"notes.fits", notes, false},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.path() + "/" + c.name;
    ASSERT_TRUE(test::writeFile(path, c.bytes));
    FrameMeasures here;
    const Status local = measureFile(path.c_str(), MeasureOptions(), here);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    FrameMeasures there;
    DecoderAnswer answer;
    const bool ok = measureInDecoder(SV_DECODER_PATH, fd, nullptr, there, answer);
    close(fd);
    ASSERT_EQ(ok, c.measured) << answer.reason;
    if (c.measured) {
      ASSERT_EQ(local, Status::Ok);
      EXPECT_GT(there.stars, 20u);
      EXPECT_EQ(flat(there), flat(here));
    } else {
      EXPECT_EQ(answer.status, local);
      EXPECT_NE(answer.reason.find("no measures"), std::string::npos) << answer.reason;
      EXPECT_EQ(there.stars, 0u);
    }
  }
}

TEST(DecoderMeasure, AMissingDecoderIsAReasonNotAMeasure) {
  FrameMeasures m;
  DecoderAnswer answer;
  EXPECT_FALSE(measureInDecoder("", 0, nullptr, m, answer));
  EXPECT_NE(answer.reason.find("not installed"), std::string::npos) << answer.reason;
}

TEST(DecoderMeasure, PairsReadBackExactlyAndFaultyOnesAreRefused) {
  FrameMeasures m;
  m.width = 6000;
  m.height = 4000;
  m.cell = 2;
  m.cfa = true;
  m.detections = 1200;
  m.measured = 1100;
  m.stars = 900;
  m.saturated = 40;
  m.blended = 100;
  m.edge = 60;
  m.hfr = 2.3456789f;
  m.fwhm = 4.1f;
  m.eccentricity = 0.4321f;
  m.background = 0.0123456f;
  m.noise = 0.000789f;
  m.pixelScale = 1.2345678901234;
  const std::vector<std::string> good = flat(m);
  FrameMeasures back;
  ASSERT_TRUE(parseMeasurePairs(good, back));
  EXPECT_EQ(flat(back), good);
  EXPECT_EQ(back.hfr, m.hfr);
  EXPECT_EQ(back.pixelScale, m.pixelScale);
  EXPECT_TRUE(back.cfa);

  // Each fault: the name or value at an index of the good blocks replaced.
  struct Fault {
    const char* what;
    size_t index;
    std::string text;
  };
  const auto at = [&](const char* name) {
    for (size_t i = 0; i < good.size(); i += 2)
      if (good[i] == name) return i;
    ADD_FAILURE() << name;
    return size_t{0};
  };
  const Fault faults[] = {
      {"unknown name", at("hfr"), "hfd"},
      {"repeated name", at("fwhm"), "hfr"},
      {"empty value", at("stars") + 1, ""},
      {"not a number", at("stars") + 1, "many"},
      {"trailing text", at("hfr") + 1, "2.5px"},
      {"not finite", at("fwhm") + 1, "nan"},
      {"infinite", at("background") + 1, "inf"},
      {"negative count", at("stars") + 1, "-1"},
      {"fractional count", at("detections") + 1, "3.5"},
      {"count past 32 bits", at("measured") + 1, "4294967296"},
      {"side past any frame", at("width") + 1, "2000000"},
      {"flag not 0 or 1", at("cfa") + 1, "2"},
      {"negative size", at("hfr") + 1, "-0.5"},
      {"eccentricity above 1", at("eccentricity") + 1, "1.5"},
      {"no cell", at("cell") + 1, "0"},
      {"negative scale", at("scale") + 1, "-1"},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.what);
    std::vector<std::string> blocks = good;
    blocks[f.index] = f.text;
    EXPECT_FALSE(parseMeasurePairs(blocks, back));
  }
  std::vector<std::string> shorter = good;
  shorter.resize(good.size() - 2);
  EXPECT_FALSE(parseMeasurePairs(shorter, back)) << "a figure missing";
  std::vector<std::string> longer = good;
  longer.insert(longer.end(), {"hfr", "2"});
  EXPECT_FALSE(parseMeasurePairs(longer, back)) << "a figure twice";
}

}  // namespace
}  // namespace sv::hosts
