// A frame measured in the confined decoder gives what the measures give in this process,
// and the reading side refuses every answer that does not add up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "decoder/decoder_answer.h"
#include "decoder/measure_answer.h"
#include "decoder/measure_call.h"
#include "tests/support/star_field.h"
#include "tests/support/temp_dir.h"

namespace sv::hosts {
namespace {

// Size, star count and seed are fixed, so two calls differ only in the blur width and elongation
// asked for, and a case gives the same bytes on each run.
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

// Index of the pair named name in blocks.
size_t at(const std::vector<std::string>& blocks, const char* name) {
  // Blocks alternate name and value, so the step of two tests names only; a value that happens to
  // spell a name is never matched. Callers add 1 to the result to reach the value.
  for (size_t i = 0; i < blocks.size(); i += 2)
    if (blocks[i] == name) return i;
  ADD_FAILURE() << name;
  // ADD_FAILURE does not stop the test, so the caller goes on with index 0 after the failure is
  // recorded.
  return 0;
}

// Lays the pairs out as name, value, name, value, the shape that parseMeasurePairs reads.
// Comparing two flat lists therefore compares every figure that measurePairs writes, as text and
// with no tolerance.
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
    // O_CLOEXEC keeps the descriptor from passing into a started program by itself; handing it
    // over is left to measureInDecoder.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    FrameMeasures there;
    DecoderAnswer answer;
    // The result is kept and the descriptor closed before anything is asserted, because a failing
    // ASSERT returns from the test at once and would leave it open.
    const bool ok = measureInDecoder(SV_DECODER_PATH, fd, nullptr, there, answer);
    close(fd);
    ASSERT_EQ(ok, c.measured) << answer.reason;
    if (c.measured) {
      ASSERT_EQ(local, Status::Ok);
      // The field is drawn with 80 stars. Asking for more than 20 keeps the comparison below from
      // passing on two equally empty results.
      EXPECT_GT(there.stars, 20u);
      EXPECT_EQ(flat(there), flat(here));
    } else {
      // A file that cannot be measured must fail with the same status on both sides, not merely
      // fail.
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
  // The four fates add up: 900 kept + 40 saturated + 100 blended + 60 at the edge = 1100 measured,
  // out of 1200 detections.
  m.stars = 900;
  m.saturated = 40;
  m.blended = 100;
  m.edge = 60;
  // More digits than a short text form keeps: written with six significant digits it would come
  // back as 2.34568 and fail the exact comparison below.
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
  // Equal text alone would not show a loss of digits, since both texts come from the same writer.
  // The numbers themselves are compared for that reason.
  EXPECT_EQ(back.hfr, m.hfr);
  EXPECT_EQ(back.pixelScale, m.pixelScale);
  EXPECT_TRUE(back.cfa);

  // Each fault: the name or value at an index of the good blocks replaced.
  struct Fault {
    const char* what;
    size_t index;
    std::string text;
  };
  // Hides the file's own at() within this test and searches good directly. The fallback is spelled
  // size_t{0} because both returns must have the same type for the lambda's return type to be
  // deduced.
  const auto at = [&](const char* name) {
    for (size_t i = 0; i < good.size(); i += 2)
      if (good[i] == name) return i;
    ADD_FAILURE() << name;
    return size_t{0};
  };
  // at(name) replaces the name and at(name) + 1 its value. Putting "hfr" in place of "fwhm" makes
  // one name appear twice and another go missing, while the number of blocks stays right.
  // 4294967296 is 2^32, the first count that 32 bits cannot hold.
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
    // A fresh copy each time, so a refusal can come only from the one block replaced.
    std::vector<std::string> blocks = good;
    blocks[f.index] = f.text;
    EXPECT_FALSE(parseMeasurePairs(blocks, back));
  }
  std::vector<std::string> shorter = good;
  // Removes a whole pair, name and value, so the list keeps an even length and lacks just one
  // figure.
  shorter.resize(good.size() - 2);
  EXPECT_FALSE(parseMeasurePairs(shorter, back)) << "a figure missing";
  std::vector<std::string> longer = good;
  longer.insert(longer.end(), {"hfr", "2"});
  EXPECT_FALSE(parseMeasurePairs(longer, back)) << "a figure twice";
}

// A frame's figures with a star list of kept stars of distinct fluxes (star i has flux
// 1000 + 7 i mod count) and a few saturated ones brighter than all.
FrameMeasures withStarList(uint32_t kept) {
  FrameMeasures m;
  m.width = 6000;
  m.height = 4000;
  m.stars = kept;
  m.detections = m.measured = kept + 10;
  m.saturated = 10;
  m.hfr = 2.5f;
  m.fwhm = 4.0f;
  for (uint32_t i = 0; i < kept + 10; ++i) {
    Star s;
    // Centroids stay inside the 6000 x 4000 frame for any count: x ends at 5998.37 at most, and y
    // falls no lower than about 3999.5 - 3996 * 0.999 = 7.5.
    s.x = 0.37f + static_cast<float>(i % 5999);
    s.y = 3999.5f - static_cast<float>(i % 3997) * 0.999f;
    s.hfr = 1.0f + static_cast<float>(i % 17) * 0.1234567f;
    // The fluxes are distinct as long as kept is not a multiple of 7. With 150 kept, star 21 gets
    // 1147 and star 22 gets 1004, so list order is not brightness order and a missing sort would
    // show. With none kept, the condition is false for each star and the remainder by zero is
    // never computed.
    s.flux = i < kept ? 1000.0f + static_cast<float>((7 * i) % kept) : 1e9f;
    s.fate = i < kept ? StarFate::Kept : StarFate::Saturated;
    m.starList.push_back(s);
  }
  return m;
}

TEST(DecoderMeasure, StarListReadsBackItsBrightestKeptStarsExactly) {
  // No star, one, a modest list, exactly the bound, and 700 past it, where the list must be cut
  // while the star count still tells them all.
  for (uint32_t kept : {0u, 1u, 150u, kMaxListedStars, kMaxListedStars + 700}) {
    SCOPED_TRACE(kept);
    const FrameMeasures m = withStarList(kept);
    const std::vector<std::string> blocks = flat(m);
    // Within what the decoder's client lets a measure's answer carry.
    ASSERT_LE(blocks.size(), 2 * kMaxDetailRows);
    for (const std::string& b : blocks) ASSERT_LE(b.size(), kMaxDetailBytes);
    FrameMeasures back;
    ASSERT_TRUE(parseMeasurePairs(blocks, back));
    EXPECT_EQ(back.stars, kept);
    EXPECT_EQ(back.hfr, m.hfr);
    // The brightest kept ones, brightest first, never a saturated one.
    std::vector<Star> want;
    for (const Star& s : m.starList)
      if (s.fate == StarFate::Kept) want.push_back(s);
    std::stable_sort(want.begin(), want.end(),
                     [](const Star& a, const Star& b) { return a.flux > b.flux; });
    // The minimum matters: a plain resize to the bound would pad a shorter list with blank stars.
    want.resize(std::min<size_t>(want.size(), kMaxListedStars));
    ASSERT_EQ(back.starList.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(back.starList[i].x, want[i].x) << i;
      EXPECT_EQ(back.starList[i].y, want[i].y) << i;
      EXPECT_EQ(back.starList[i].hfr, want[i].hfr) << i;
      EXPECT_EQ(back.starList[i].fate, StarFate::Kept);
    }
  }
}

TEST(DecoderMeasure, DamagedOrOversizedStarListsAreRefused) {
  const std::vector<std::string> good = flat(withStarList(900));
  std::vector<size_t> lists;
  size_t listed = 0;
  for (size_t i = 0; i < good.size(); i += 2) {
    if (good[i] == "starlist") lists.push_back(i);
    if (good[i] == "listed") listed = i;
  }
  // At least three list blocks are needed so that the second can be dropped or repeated with
  // others still standing around it.
  ASSERT_GE(lists.size(), 3u);
  FrameMeasures back;
  ASSERT_TRUE(parseMeasurePairs(good, back));
  ASSERT_EQ(back.starList.size(), 900u);

  // Each fault: the first list block replaced, or a change to the blocks.
  struct Fault {
    const char* what;
    std::function<void(std::vector<std::string>&)> change;
  };
  const std::string first = good[lists[0] + 1];
  // The returned change takes text by value, since the parameter is gone once firstBlock returns,
  // and lists by reference, since that vector outlives the faults.
  const auto firstBlock = [&](std::string text) {
    return [&lists, text](std::vector<std::string>& b) { b[lists[0] + 1] = text; };
  };
  // The indexes in lists and listed were taken from good and hold only for an unaltered copy of
  // it. Lowering "stars" to 899 leaves 900 stars listed, one more than are said to be kept.
  const Fault faults[] = {
      {"an empty block", firstBlock("")},
      {"a triple of two numbers", firstBlock("10,20")},
      {"a triple of four numbers", firstBlock("10,20,2,5")},
      {"a trailing separator", firstBlock(first + ";")},
      {"an empty triple", firstBlock("10,20,2;;11,21,2")},
      {"not a number", firstBlock("ten,20,2")},
      {"trailing text", firstBlock("10px,20,2")},
      {"not finite", firstBlock("nan,20,2")},
      {"infinite radius", firstBlock("10,20,inf")},
      {"a centroid left of the frame", firstBlock("-0.5,20,2")},
      {"a centroid below the frame", firstBlock("10,4000.5,2")},
      {"a negative radius", firstBlock("10,20,-2")},
      {"a block past the detail bound", firstBlock(first + ";" + std::string(4096, '1'))},
      {"a block lost",
       [&](auto& b) { b.erase(b.begin() + long(lists[1]), b.begin() + long(lists[1]) + 2); }},
      {"a block twice",
       [&](auto& b) {
         b.insert(b.end(), {"starlist", b[lists[1] + 1]});
       }},
      {"a count past the bound", [&](auto& b) { b[listed + 1] = "2001"; }},
      {"a count of no list", [&](auto& b) { b.resize(lists[0]); }},
      {"more stars listed than kept", [&](auto& b) { b[at(b, "stars") + 1] = "899"; }},
      {"a figure missing beside the list", [&](auto& b) { b.erase(b.begin(), b.begin() + 2); }},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.what);
    std::vector<std::string> blocks = good;
    f.change(blocks);
    EXPECT_FALSE(parseMeasurePairs(blocks, back));
    // The good parse above left 900 stars in back, so the first fault already shows that a refusal
    // clears an earlier list.
    EXPECT_TRUE(back.starList.empty()) << "nothing of a refused answer is left";
  }

  // One star past the bound, even in blocks that each fit.
  FrameMeasures m = withStarList(kMaxListedStars);
  std::vector<std::string> blocks = flat(m);
  // Both counts are raised along with the extra star, so the figures agree with the list and only
  // the bound is left as a ground for refusal.
  blocks[at(blocks, "listed") + 1] = std::to_string(kMaxListedStars + 1);
  blocks[at(blocks, "stars") + 1] = std::to_string(kMaxListedStars + 1);
  blocks.insert(blocks.end(), {"starlist", "10,20,2"});
  EXPECT_FALSE(parseMeasurePairs(blocks, back));
}

TEST(DecoderMeasure, StarsComeFromTheDecoderOnlyWhenAsked) {
  test::FieldSpec spec;
  spec.width = 640;
  spec.height = 480;
  spec.stars = 150;
  spec.psf.fwhm = 3.0;
  spec.seed = 11;
  spec.margin = 20;
  test::TempDir dir;
  const std::string path = dir.path() + "/field.fits";
  ASSERT_TRUE(test::writeFile(path, test::starFieldFits(test::makeStarField(spec))));
  MeasureOptions opts;
  opts.keepStars = true;
  FrameMeasures here;
  ASSERT_EQ(measureFile(path.c_str(), opts, here), Status::Ok);
  // What this process would list: the same pairs through the same writer.
  FrameMeasures expected;
  // The list measured here is passed through the pairs as well, so that it is filtered, ordered
  // and cut as the decoder's is and can be compared star by star.
  ASSERT_TRUE(parseMeasurePairs(flat(here), expected));
  ASSERT_GT(expected.starList.size(), 50u);

  for (bool stars : {false, true}) {
    SCOPED_TRACE(stars ? "with stars" : "without");
    // Opened anew for each round, so that the second run starts at offset 0 wherever the first one
    // left its descriptor.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    FrameMeasures there;
    DecoderAnswer answer;
    ASSERT_TRUE(measureInDecoder(SV_DECODER_PATH, fd, nullptr, there, answer, stars))
        << answer.reason;
    close(fd);
    EXPECT_EQ(there.stars, here.stars);
    // Unasked, the list is empty although the star count is the same, so the count does not depend
    // on the list being sent.
    ASSERT_EQ(there.starList.size(), stars ? expected.starList.size() : 0u);
    for (size_t i = 0; i < there.starList.size(); ++i) {
      EXPECT_EQ(there.starList[i].x, expected.starList[i].x);
      EXPECT_EQ(there.starList[i].y, expected.starList[i].y);
      EXPECT_EQ(there.starList[i].hfr, expected.starList[i].hfr);
    }
  }
}

}  // namespace
}  // namespace sv::hosts
