#include "core/listings/seq.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/io/reader.h"
#include "tests/support/broken_reader.h"
#include "tests/support/sample_files.h"

namespace sv {
namespace {

constexpr const char* kComment =
    "#Siril sequence file. Contains list of files (images), selection, and registration data\n";

Status parse(const std::string& text, SeqDoc& doc) {
  MemoryReader r(text.data(), text.size());
  return readSirilSeq(r, doc);
}

// A statistics line whose median (field 5) and noise (field 15) are given as text.
std::string statLine(const char* layer, int position, const char* median, const char* noise) {
  return std::string("M") + layer + "-" + std::to_string(position) + " 76800 76800 1084.62 " +
         median + " 753.278 -999999 8.64235 -999999 1000 12.2415 942 20671 65535 " + noise + "\n";
}

std::string regLine(const char* layer, const char* values) {
  return std::string("R") + layer + " " + values + " H 1 0 0 0 1 0 0 0 1\n";
}

size_t countLines(const std::string& text) {
  size_t n = 0;
  for (size_t pos = 0; (pos = text.find("\r\n", pos)) != std::string::npos; pos += 2) ++n;
  return n;
}

TEST(SirilSeq, RecognisesByContent) {
  const struct {
    const char* what;
    std::string text;
    bool want;
  } cases[] = {
      {"comment line", std::string(kComment) + "I 1 1\n", true},
      {"header line without the comment", "S 'light_' 1 6 6 5 2 4\n", true},
      {"other comments before the header", "# made by hand\r\n\r\n#x\r\nS 'a' 1 1 1\r\n", true},
      {"byte-order mark", "\xEF\xBB\xBF" + std::string(kComment), true},
      {"image line first", "I 1 1\nS 'a' 1 1 1\n", false},
      {"header without its quote", "S light 1 1 1\n", false},
      {"comments only", "# nothing\n#\n", false},
      {"short comment of the right start", "#Siril sequence fil\n", false},
      {"overlong first line skipped", std::string(65537, 'x') + "\nS 'a' 1 1 1\n", true},
      {"a FITS file", "SIMPLE  =                    T", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(looksSiril(c.text.data(), c.text.data() + c.text.size()), c.want);
    MemoryReader r(c.text.data(), c.text.size());
    // isSirilSeq sees the first 4096 bytes only.
    if (c.text.size() <= 4096) {
      EXPECT_EQ(isSirilSeq(r), c.want);
    }
  }
  MemoryReader tiny("S '", 3);
  EXPECT_FALSE(isSirilSeq(tiny));
  test::BrokenReader failing(100);
  EXPECT_FALSE(isSirilSeq(failing));
}

TEST(SirilSeq, ReadsAVersion4SequenceAndMergesTheBestLayer) {
  // Layer 0 has 3 usable registration records, layer 1 has 5: layer 1 is shown, and its
  // statistics are preferred over layer 0's.
  std::string text = std::string(kComment) + "S 'm42_' 1 5 4 5 0 4 0 0 0\r\nTS\r\nL 3\r\n";
  for (int i = 1; i <= 5; ++i) text += "I " + std::to_string(i) + (i == 3 ? " 0\r\n" : " 1\r\n");
  for (int i = 0; i < 5; ++i)
    text += regLine("0", i < 3 ? "1.0 1.1 0.9 0.5 0.01 100" : "0 0 0 0 0 0");
  text += regLine("1", "2.5 2.75 0.91 0.8 0.0123 812");
  text += regLine("1", "3.1 3.3 0.88 0.6 0.0125 640");
  text += regLine("1", "2.2 2.4 0.90 0.7 0.0124 700.9");
  text += regLine("1", "1.9 2.05 0.95 0.9 0.0121 900");
  text += regLine("1", "2.0 2.1 0.93 0.9 0.0122 -5");
  text += statLine("0", 0, "999.5", "10.5");
  text += statLine("1", 0, "1000.81", "13.6043");
  text += statLine("1", 4, "1002.34", "8.12434");

  SeqDoc doc;
  ASSERT_EQ(parse(text, doc), Status::Ok);
  EXPECT_EQ(doc.name, "m42_");
  EXPECT_EQ(doc.declaredCount, 5);
  EXPECT_EQ(doc.selectedCount, 4u);
  EXPECT_EQ(doc.version, 4);
  EXPECT_EQ(doc.type, 'S');
  EXPECT_EQ(doc.typeName(), "SER video");
  EXPECT_EQ(doc.layers, 3);
  EXPECT_EQ(doc.regLayer, 1);
  EXPECT_FALSE(doc.partial);
  EXPECT_TRUE(doc.registered());
  ASSERT_EQ(doc.frames.size(), 5u);

  const SeqFrame& f3 = doc.frames[2];
  EXPECT_EQ(f3.index, 3);
  EXPECT_FALSE(f3.included);
  EXPECT_TRUE(f3.hasReg);
  EXPECT_DOUBLE_EQ(f3.fwhm, 2.2);
  EXPECT_EQ(f3.stars, 700);  // truncated
  const SeqFrame& f5 = doc.frames[4];
  EXPECT_TRUE(f5.hasReg);  // fwhm > 0 although the star count is negative
  EXPECT_EQ(f5.stars, 0);
  EXPECT_DOUBLE_EQ(f5.wfwhm, 2.1);
  EXPECT_DOUBLE_EQ(f5.roundness, 0.93);
  EXPECT_DOUBLE_EQ(f5.background, 0.0122);
  EXPECT_TRUE(f5.hasMedian);
  EXPECT_DOUBLE_EQ(f5.median, 1002.34);
  EXPECT_TRUE(f5.hasNoise);
  EXPECT_DOUBLE_EQ(f5.noise, 8.12434);
  EXPECT_DOUBLE_EQ(doc.frames[0].median, 1000.81);  // layer 1's, not layer 0's
  EXPECT_FALSE(doc.frames[1].hasMedian);            // no statistics for position 1

  double v = 0;
  ASSERT_TRUE(doc.medianFwhm(v));  // included: 2.5, 3.1, 1.9, 2.0
  EXPECT_DOUBLE_EQ(v, 2.25);
  ASSERT_TRUE(doc.medianStars(v));  // included: 812, 640, 900, 0
  EXPECT_DOUBLE_EQ(v, 726);
}

TEST(SirilSeq, KeepsRegistrationRecordsInStepWithFrames) {
  // Damaged or absurd records stand as empty ones, so later records stay with their frames.
  std::string text = "S 'x' 1 6 6 5 0 4\n";
  for (int i = 0; i < 6; ++i) text += "I " + std::to_string(i) + " 1\n";
  text += regLine("*", "2.0 2.2 0.9 0.5 0.01 100");
  text += "R* nan 2.2 0.9 0.5 0.01 100\n";
  text += "R* 1e300 2.2 0.9 0.5 0.01 100\n";  // would overflow the table columns
  text += "R* 2.0 2.2 0.9 0.5 1e9 100\n";
  text += "R* 2.0 2.2 0.9\n";
  text += regLine("*", "3.0 3.3 0.8 0.5 0.02 5e8");
  text += "R7 9 9 9 9 9 9\n";  // no such layer
  SeqDoc doc;
  ASSERT_EQ(parse(text, doc), Status::Ok);
  EXPECT_EQ(doc.regLayer, 3);
  const bool wantReg[] = {true, false, false, false, false, true};
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(doc.frames[i].hasReg, wantReg[i]);
  }
  EXPECT_DOUBLE_EQ(doc.frames[5].fwhm, 3.0);
  EXPECT_EQ(doc.frames[5].stars, 500000000);
}

TEST(SirilSeq, ParsesImageAndStatisticsLinesLeniently) {
  std::string text =
      "S 'x' 1 9 9 5 0 4\n"
      "I 7\n"
      "I 8 0\n"
      "I 9 yes\n"
      "I 99999999999 1\n"
      "I\n"
      "L\n";
  text += statLine("0", -1, "1.0", "1.0");      // no negative positions
  text += statLine("0", 100000, "1.0", "1.0");  // beyond the statistics limit
  text += "M0-1 1 2 3 4\n";                     // too few fields
  text += statLine("0", 1, "-999999", "2.5");   // Siril's unset median
  text += statLine("0", 2, "nan", "inf");
  text += statLine("0", 3, "-999997", "1e300");
  text += "M3-0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15\n";  // no such layer
  SeqDoc doc;
  ASSERT_EQ(parse(text, doc), Status::Ok);
  ASSERT_EQ(doc.frames.size(), 5u);
  const struct {
    int32_t index;
    bool included, hasMedian, hasNoise;
  } want[] = {
      {7, true, false, false}, {8, false, false, true}, {9, true, false, false},
      {0, true, true, true},   {0, true, false, false},
  };
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(doc.frames[i].index, want[i].index);
    EXPECT_EQ(doc.frames[i].included, want[i].included);
    EXPECT_EQ(doc.frames[i].hasReg, false);
    EXPECT_EQ(doc.frames[i].hasMedian, want[i].hasMedian);
    EXPECT_EQ(doc.frames[i].hasNoise, want[i].hasNoise);
  }
  EXPECT_DOUBLE_EQ(doc.frames[1].noise, 2.5);
  EXPECT_DOUBLE_EQ(doc.frames[3].median, -999997);
  EXPECT_DOUBLE_EQ(doc.frames[3].noise, 1e300);
  EXPECT_EQ(doc.layers, 0);
  EXPECT_EQ(doc.regLayer, -1);
}

TEST(SirilSeq, HeaderLineRules) {
  const struct {
    const char* what;
    std::string text;
    Status want;
    const char* name;
    int32_t declared;
    uint32_t selected;
    int32_t version;
  } cases[] = {
      {"plain", "S 'light_' 1 6 6 5 2 3\n", Status::Ok, "light_", 6, 6, 3},
      {"negative counts", "S 'a' 1 -6 -2 5 2 4\n", Status::Ok, "a", 0, 0, 4},
      {"numbers that do not fit", "S 'a' 1 4294967296 x 5 2 4\n", Status::Ok, "a", 0, 0, 4},
      {"later header wins", "S 'a' 1 6 6 5 2 3\nS 'b c' 1 2 1 5 0 4\n", Status::Ok, "b c", 2, 1, 4},
      {"unclosed quote ignored", "S 'a' 1 6 6 5 2 3\nS 'b 1 2 1 5 0 4\n", Status::Ok, "a", 6, 6, 3},
      {"only an unclosed header", "#Siril sequence file\nS 'b 1 2 1 5 0 4\nI 1 1\n",
       Status::Malformed, "", 0, 0, 0},
      {"no header at all", std::string(kComment) + "I 1 1\n", Status::Malformed, "", 0, 0, 0},
      {"not a sequence", "SIMPLE  =                    T\n", Status::NotRecognized, "", 0, 0, 0},
      {"empty", "", Status::NotRecognized, "", 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SeqDoc doc;
    doc.name = "stale";
    doc.frames.resize(3);
    EXPECT_EQ(parse(c.text, doc), c.want);
    EXPECT_EQ(doc.name, c.name);
    EXPECT_EQ(doc.declaredCount, c.declared);
    EXPECT_EQ(doc.selectedCount, c.selected);
    EXPECT_EQ(doc.version, c.version);
    if (c.want != Status::Ok) {
      EXPECT_TRUE(doc.frames.empty());
      EXPECT_EQ(doc.regLayer, -1);
    }
  }
}

TEST(SirilSeq, OldFormatRegistrationIsNotRead) {
  std::string text = std::string(kComment) + "S 'light_' 1 2 2 5 2 3\nL 1\nI 1 1\nI 2 1\n" +
                     "R0 0.000000 0.000000 3.05671 3.05671 0.982406 0\n" +
                     "R0 0.000000 0.000000 3.52664 3.8793 0.96401 0\n";
  SeqDoc doc;
  ASSERT_EQ(parse(text, doc), Status::Ok);
  EXPECT_EQ(doc.regLayer, -2);
  EXPECT_FALSE(doc.registered());
  for (const SeqFrame& f : doc.frames) EXPECT_FALSE(f.hasReg);
  EXPECT_EQ(formatSeqListing(doc),
            "Registration data is in an older Siril format and is not shown.\r\n"
            "\r\n"
            "Frame  Used\r\n"
            "    1   yes\r\n"
            "    2   yes\r\n");
}

TEST(SirilSeq, LineEndingsAndLongLines) {
  const std::string lf = "S 'a' 1 2 2 5 0 4\nI 1 1\nI 2 0\n";
  std::string crlf = "S 'a' 1 2 2 5 0 4\r\nI 1 1\r\nI 2 0";  // no line end at the very end
  SeqDoc a, b;
  ASSERT_EQ(parse(lf, a), Status::Ok);
  ASSERT_EQ(parse(crlf, b), Status::Ok);
  EXPECT_EQ(formatSeqListing(a), formatSeqListing(b));
  ASSERT_EQ(b.frames.size(), 2u);
  EXPECT_FALSE(b.frames[1].included);  // "0" read without the CR

  // A line of 65536 bytes is read; one of 65537 bytes is skipped whole. The CR of a
  // CR LF line end does not count.
  std::string atLimit = "I 5 1" + std::string(65536 - 5, ' ');
  std::string overLimit = "I 6 1" + std::string(65537 - 5, ' ');
  SeqDoc doc;
  ASSERT_EQ(parse("S 'a' 1 2 2 5 0 4\n" + atLimit + "\r\n" + overLimit + "\r\n", doc), Status::Ok);
  ASSERT_EQ(doc.frames.size(), 1u);
  EXPECT_EQ(doc.frames[0].index, 5);
}

TEST(SirilSeq, FrameAndFileLimits) {
  auto sequence = [](size_t frames) {
    std::string text = "S 'big' 1 100001 100001 6 0 4\n";
    text.reserve(frames * 10 + 64);
    for (size_t i = 0; i < frames; ++i) text += "I " + std::to_string(i + 1) + " 1\n";
    return text;
  };
  SeqDoc doc;
  ASSERT_EQ(parse(sequence(100000), doc), Status::Ok);
  EXPECT_EQ(doc.frames.size(), 100000u);
  EXPECT_FALSE(doc.partial);
  ASSERT_EQ(parse(sequence(100001), doc), Status::Ok);
  EXPECT_EQ(doc.frames.size(), 100000u);
  EXPECT_EQ(doc.frames.back().index, 100000);
  EXPECT_TRUE(doc.partial);
  std::string listing = formatSeqListing(doc);
  const std::string tail =
      "... and 95000 more frames\r\n"
      "The file is larger than can be shown in full; the listing stops here.\r\n";
  ASSERT_GE(listing.size(), tail.size());
  EXPECT_EQ(listing.substr(listing.size() - tail.size()), tail);

  // 16 MiB is read; one byte more is refused before anything is allocated for it.
  std::string file = "S 'pad' 1 0 0 5 0 4\n";
  file.resize(16777216, '\n');
  ASSERT_EQ(parse(file, doc), Status::Ok);
  EXPECT_EQ(doc.name, "pad");
  file.push_back('\n');
  EXPECT_EQ(parse(file, doc), Status::ResourceLimit);
  EXPECT_EQ(doc.name, "");

  test::BrokenReader failing(100);
  EXPECT_EQ(readSirilSeq(failing, doc), Status::ReadError);
}

TEST(SirilSeq, MediansOverSelectedRegisteredFrames) {
  SeqDoc doc;
  doc.regLayer = 0;
  double v = 0;
  EXPECT_FALSE(doc.medianFwhm(v));
  EXPECT_FALSE(doc.medianStars(v));
  auto frame = [](bool included, bool hasReg, double fwhm, int32_t stars) {
    SeqFrame f;
    f.included = included;
    f.hasReg = hasReg;
    f.fwhm = fwhm;
    f.stars = stars;
    return f;
  };
  doc.frames = {frame(true, true, 3.0, 10), frame(false, true, 1.0, 99), frame(true, false, 0.5, 5),
                frame(true, true, 2.0, 30), frame(true, true, 0.0, 20)};
  ASSERT_TRUE(doc.medianFwhm(v));  // 3.0, 2.0 (zero FWHM left out)
  EXPECT_DOUBLE_EQ(v, 2.5);
  ASSERT_TRUE(doc.medianStars(v));  // 10, 30, 20 (zero FWHM counted)
  EXPECT_DOUBLE_EQ(v, 20);
}

TEST(SirilSeq, NamesItsKind) {
  const struct {
    char type;
    const char* want;
  } cases[] = {{'S', "SER video"},
               {'F', "FITS cube"},
               {'A', "film"},
               {0, "FITS files"},
               {'X', "FITS files"}};
  for (const auto& c : cases) {
    SeqDoc doc;
    doc.type = c.type;
    EXPECT_EQ(doc.typeName(), c.want);
  }
  SeqDoc doc;
  ASSERT_EQ(parse("S 'a' 1 0 0 5 0 4\nTQ\nTF\nT\n", doc), Status::Ok);
  EXPECT_EQ(doc.type, 'F');
}

TEST(SeqListing, PlainSequenceStartsWithTheTable) {
  SeqDoc doc;
  ASSERT_EQ(parse("S 'a' 1 3 3 5 0 4\nI 1 1\nI 2 1\nI 12345 1\n", doc), Status::Ok);
  EXPECT_EQ(formatSeqListing(doc),
            "Frame  Used\r\n"
            "    1   yes\r\n"
            "    2   yes\r\n"
            "12345   yes\r\n");
}

TEST(SeqListing, RegisteredSequenceWithStatistics) {
  std::string text =
      std::string(kComment) + "S 'm42_' 1 4 3 5 0 4\nL 1\nI 1 1\nI 2 0\nI 3 1\nI 4 1\n";
  text += regLine("0", "2.5 2.75 0.91 0.8 0.0123 812");
  text += regLine("0", "3.1 3.3 0.88 0.6 0.0125 640");
  text += "R0 broken\n";
  text += regLine("0", "1.9 2.05 0.95 0.9 0.0121 900");
  text += statLine("0", 0, "1000.81", "13.6043");
  text += statLine("0", 1, "1002.34", "8.12434");
  text += statLine("0", 3, "-999999", "23.7236");
  SeqDoc doc;
  ASSERT_EQ(parse(text, doc), Status::Ok);
  EXPECT_EQ(formatSeqListing(doc),
            "FWHM of selected frames: median 2.20, best 1.90 (frame 4), worst 2.50 (frame 1)\r\n"
            "Stars in selected frames: median 856\r\n"
            "Excluded frame: 2\r\n"
            "\r\n"
            "Frame  Used    FWHM   wFWHM   Round   Stars   Background      Median       Noise\r\n"
            "    1   yes    2.50    2.75    0.91     812       0.0123      1000.8      13.604\r\n"
            "    2    no    3.10    3.30    0.88     640       0.0125      1002.3      8.1243\r\n"
            "    3   yes       -       -       -       -            -           -           -\r\n"
            "    4   yes    1.90    2.05    0.95     900       0.0121           -      23.724\r\n");
}

TEST(SeqListing, TiesNameTheEarlierFrame) {
  std::string text = "S 'a' 1 4 4 5 0 4\nI 1 1\nI 2 1\nI 3 1\nI 4 1\n";
  text += regLine("0", "2.0 2 1 1 0.1 10");
  text += regLine("0", "3.0 3 1 1 0.1 10");
  text += regLine("0", "2.0 2 1 1 0.1 10");
  text += regLine("0", "3.0 3 1 1 0.1 10");
  SeqDoc doc;
  ASSERT_EQ(parse(text, doc), Status::Ok);
  std::string listing = formatSeqListing(doc);
  EXPECT_EQ(listing.substr(0, listing.find("\r\n")),
            "FWHM of selected frames: median 2.50, best 2.00 (frame 1), worst 3.00 (frame 2)");
}

TEST(SeqListing, ExcludedFramesAreListedUpToThirty) {
  const struct {
    size_t excluded;
    std::string want;
  } cases[] = {
      {30,
       "Excluded frames: 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, "
       "21, "
       "22, 23, 24, 25, 26, 27, 28, 29, 30\r\n\r\nFrame  Used\r\n"},
      {31,
       "Excluded frames: 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, "
       "21, "
       "22, 23, 24, 25, 26, 27, 28, 29, 30, and 1 more\r\n\r\nFrame  Used\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.excluded);
    SeqDoc doc;
    for (size_t i = 1; i <= c.excluded + 1; ++i) {
      SeqFrame f;
      f.index = static_cast<int32_t>(i);
      f.included = i == c.excluded + 1;  // one selected frame at the end
      doc.frames.push_back(f);
    }
    std::string listing = formatSeqListing(doc);
    EXPECT_EQ(listing.substr(0, c.want.size()), c.want);
    EXPECT_EQ(countLines(listing), 3 + c.excluded + 1);
  }
}

TEST(SeqListing, StopsAfterFiveThousandRows) {
  SeqDoc doc;
  for (int32_t i = 1; i <= 5001; ++i) {
    SeqFrame f;
    f.index = i;
    f.included = true;
    doc.frames.push_back(f);
  }
  std::string listing = formatSeqListing(doc);
  EXPECT_EQ(countLines(listing), 1 + 5000 + 1);
  const std::string tail = " 4999   yes\r\n 5000   yes\r\n... and 1 more frames\r\n";
  EXPECT_EQ(listing.substr(listing.size() - tail.size()), tail);
}

TEST(SeqListing, RealSequencesListEveryFrame) {
  const std::filesystem::path dir = test::samplesFolder("seq");
  SV_SKIP_WITHOUT_SAMPLES(!std::filesystem::is_directory(dir), "no sample sequences at " << dir);
  const std::vector<std::filesystem::path> files = test::filesIn(dir, ".seq");
  EXPECT_FALSE(files.empty());
  for (const std::filesystem::path& path : files) {
    SCOPED_TRACE(path.filename().string());
    FileReader r;
    ASSERT_TRUE(r.open(path.c_str()));
    EXPECT_TRUE(isSirilSeq(r));
    SeqDoc doc;
    ASSERT_EQ(readSirilSeq(r, doc), Status::Ok);
    EXPECT_EQ(doc.version, 3);
    EXPECT_EQ(doc.regLayer, -2);  // Siril 1.0 writes the older registration format
    EXPECT_EQ(static_cast<int32_t>(doc.frames.size()), doc.declaredCount);
    std::string listing = formatSeqListing(doc);
    for (const SeqFrame& f : doc.frames) {
      char row[32];
      snprintf(row, sizeof row, "\r\n%5d  %4s", f.index, f.included ? "yes" : "no");
      EXPECT_NE(listing.find(row), std::string::npos) << row;
    }
  }

  const std::filesystem::path stacked = dir / "siril-1.0.6-r_light_.seq";
  if (!std::filesystem::exists(stacked)) return;
  FileReader r;
  ASSERT_TRUE(r.open(stacked.c_str()));
  SeqDoc doc;
  ASSERT_EQ(readSirilSeq(r, doc), Status::Ok);
  EXPECT_EQ(formatSeqListing(doc),
            "Registration data is in an older Siril format and is not shown.\r\n"
            "\r\n"
            "Frame  Used      Median       Noise\r\n"
            "    1   yes      1000.8      13.604\r\n"
            "    2   yes        1001      10.103\r\n"
            "    3   yes      1000.8      8.1474\r\n"
            "    4   yes        1001      23.724\r\n"
            "    5   yes      1000.9      8.5063\r\n"
            "    6   yes      1001.1      14.116\r\n");
}

}  // namespace
}  // namespace sv
