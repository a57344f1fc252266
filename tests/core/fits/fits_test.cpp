/*
 * Checks the card parser, the signature test and the header walk against FITS files built in
 * memory, so that expected offsets, sizes and statuses are known beforehand. FitsWriter calls lay
 * out the bytes in file order: header cards, end() to close the header, then the data area, which
 * makes fw.size() right after end() the data offset. The bytes then pass through readFitsHeader
 * into an ImageDesc whose fields are compared. Decoy END cards inside data areas expose a walk
 * that steps by the wrong amount. Where the reads themselves matter, a CountingReader or
 * FailingReader sits between the walk and the memory.
 */
#include "core/fits/fits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/counting_reader.h"
#include "tests/support/fits_writer.h"
#include "tests/support/status_printer.h"

namespace sv {
namespace {

using test::CountingReader;
using test::FitsWriter;

// A FITS block holds 36 cards of 80 bytes. Headers and data areas both start on a multiple of it,
// which the offsets expected below depend on.
constexpr size_t kBlock = 2880;

Status readBytes(const std::vector<uint8_t>& bytes, ImageDesc& desc) {
  MemoryReader r(bytes.data(), bytes.size());
  return readFitsHeader(r, desc);
}

// An 80-column card from text (blank padded).
std::string card80(const std::string& text) {
  // Longer text is cut and shorter text padded, so callers can rely on exactly 80 bytes when they
  // index column 80 or copy the whole card.
  std::string c = text.substr(0, 80);
  c.resize(80, ' ');
  return c;
}

// SIMPLE = T, the given cards, END, and a data area of n zero bytes.
std::vector<uint8_t> primaryCards(const std::vector<std::string>& cards, size_t n) {
  // Writes no BITPIX or NAXIS cards of its own, so a case can leave them out or give them bad
  // values. The data length n is independent of what the cards claim.
  FitsWriter fw;
  fw.logical("SIMPLE", true);
  for (const std::string& c : cards) fw.raw(c);
  return fw.end().zeros(n).bytes();
}

// A primary image of w x h samples of the given BITPIX, with extra cards before END.
std::vector<uint8_t> primaryImage(int bitpix, uint64_t w, uint64_t h,
                                  const std::vector<std::string>& extra = {}) {
  // The extra cards follow the regular ones, and a repeated keyword replaces the earlier value.
  // The data area is sized from the arguments, not from the extras: 16 bits at 4 x 4 gives 32
  // bytes whatever an extra card says.
  FitsWriter fw;
  fw.primary(bitpix, {w, h});
  for (const std::string& c : extra) fw.raw(c);
  fw.end();
  fw.zeros(static_cast<size_t>(w * h * static_cast<uint64_t>(std::abs(bitpix) / 8)));
  return fw.bytes();
}

TEST(FitsCard, SplitsKeywordValueAndComment) {
  struct Case {
    const char* what;
    std::string card;
    bool ok;
    std::string keyword, value, comment;
  };
  // Index 79 is column 80, the last byte of the card, where looking for a following character
  // would leave the buffer.
  std::string slashAt79 = card80("KEY     = 12");
  slashAt79[79] = '/';
  std::string quoteAt79 = card80("KEY     = 'abc");
  quoteAt79[79] = '\'';
  // A value needs "= " in columns 9 and 10, which is why "KEY     =5" and the COMMENT card with
  // its sign in column 11 are refused. Values stay as written, with quotes and doubled quotes
  // intact. For the quote in the last column, 10 columns of keyword and sign, 4 of 'abc and 65
  // blanks put the closing quote at column 80.
  const Case cases[] = {
      {"logical with comment", card80("SIMPLE  =                    T / conforms"), true, "SIMPLE",
       "T", "conforms"},
      {"doubled quote and slash inside the string", card80("OBJECT  = 'it''s a/b' / the name"),
       true, "OBJECT", "'it''s a/b'", "the name"},
      {"string ending in a doubled quote", card80("OBJECT  = 'x'''/c"), true, "OBJECT", "'x'''",
       "c"},
      {"padded string keeps its blanks inside the quotes", card80("BAYERPAT= 'rggb    '"), true,
       "BAYERPAT", "'rggb    '", ""},
      {"no comment: value runs to column 80", card80("NAXIS1  =                 1080"), true,
       "NAXIS1", "1080", ""},
      {"slash in the last column gives no comment", slashAt79, true, "KEY", "12", ""},
      {"unterminated string swallows the slash", card80("KEY     = 'abc / def"), true, "KEY",
       "'abc / def", ""},
      {"quote in the last column", quoteAt79, true, "KEY", "'abc" + std::string(65, ' ') + "'", ""},
      {"leading blanks of the keyword are kept", card80("  AB    = 1"), true, "  AB", "1", ""},
      {"empty value", card80("KEY     =  / only a comment"), true, "KEY", "", "only a comment"},
      {"blank keyword field", card80("        = 5"), false, "", "", ""},
      {"COMMENT card", card80("COMMENT   = is not a value"), false, "", "", ""},
      {"no blank after the equals sign", card80("KEY     =5"), false, "", "", ""},
      {"HIERARCH card", card80("HIERARCH ASTAP_SOLVED = T"), false, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Exactly 80 bytes on the heap: a look past the card trips AddressSanitizer.
    std::vector<char> exact(c.card.begin(), c.card.end());
    Card out;
    ASSERT_EQ(parseCard(exact.data(), out), c.ok);
    // For a refused card the contents of out are not examined, so the table leaves those fields
    // empty.
    if (!c.ok) continue;
    EXPECT_EQ(out.keyword.str(), c.keyword);
    EXPECT_EQ(out.value.str(), c.value);
    EXPECT_EQ(out.comment.str(), c.comment);
  }
}

TEST(FitsSignature, AcceptsOnlySimpleTrue) {
  struct Case {
    const char* what;
    std::string first;
    size_t size;
    bool want;
  };
  // The last case differs from an accepted one only in length: 2879 bytes, one fewer than a full
  // block.
  const Case cases[] = {
      {"SIMPLE = T", "SIMPLE  =                    T / standard", kBlock, true},
      {"lower-case t", "SIMPLE  =                    t", kBlock, true},
      {"value F", "SIMPLE  =                    F", kBlock, false},
      {"two-letter value", "SIMPLE  =                   TT", kBlock, false},
      {"quoted T", "SIMPLE  =                  'T'", kBlock, false},
      {"no blank after =", "SIMPLE  =T", kBlock, false},
      {"keyword shifted", " SIMPLE =                    T", kBlock, false},
      {"XTENSION first", "XTENSION= 'IMAGE   '", kBlock, false},
      {"one byte short of a block", "SIMPLE  =                    T", kBlock - 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The rest of the block is blank and has no END card, so the signature has to be decided from
    // the first card and the size.
    std::vector<uint8_t> bytes(c.size, ' ');
    std::string first = card80(c.first);
    memcpy(bytes.data(), first.data(), 80);
    MemoryReader r(bytes.data(), bytes.size());
    EXPECT_EQ(looksLikeFits(r), c.want);
  }
}

TEST(FitsHeader, DescribesPrimaryImage) {
  FitsWriter fw;
  // Eight cards and END fit in one block, so the data must start at byte 2880.
  fw.primary(16, {8, 6}).card("BZERO", 32768).card("BSCALE", 1).str("OBJECT", "M 31").end();
  fw.zeros(8 * 6 * 2);
  ImageDesc desc;
  ASSERT_EQ(readBytes(fw.bytes(), desc), Status::Ok);
  EXPECT_EQ(desc.container, Container::Fits);
  EXPECT_EQ(desc.image.width, 8u);
  EXPECT_EQ(desc.image.height, 6u);
  EXPECT_EQ(desc.image.channels, 1u);
  EXPECT_EQ(desc.image.sampleFormat, SampleFormat::Int16);
  EXPECT_EQ(desc.image.colorSpace, ColorSpace::Gray);
  EXPECT_EQ(desc.image.byteOrder, 1u);
  EXPECT_EQ(desc.image.location, Location::Attachment);
  EXPECT_EQ(desc.image.position, kBlock);
  // 8 * 6 samples of 2 bytes, without the fill up to the block boundary.
  EXPECT_EQ(desc.image.size, 96u);
  EXPECT_EQ(desc.headerBytes, kBlock);
  EXPECT_EQ(desc.imageCount, 1);
  EXPECT_TRUE(desc.cfaPattern.empty());
  // Keywords in file order, values as written.
  ASSERT_EQ(desc.keywords.size(), 8u);
  EXPECT_EQ(desc.keywords[0].name, "SIMPLE");
  EXPECT_EQ(desc.keywords[7].name, "OBJECT");
  // The stored value keeps its quotes and the padding to eight characters, while keywordValue on
  // the next line returns the bare text.
  EXPECT_EQ(desc.keywords[7].value, "'M 31    '");
  EXPECT_EQ(desc.keywordValue("OBJECT", ""), "M 31");
}

TEST(FitsHeader, SampleFormatFollowsBitpix) {
  const std::pair<int, SampleFormat> cases[] = {
      {8, SampleFormat::UInt8},  {16, SampleFormat::Int16},    {32, SampleFormat::Int32},
      {64, SampleFormat::Int64}, {-32, SampleFormat::Float32}, {-64, SampleFormat::Float64},
  };
  for (const auto& [bitpix, format] : cases) {
    SCOPED_TRACE(bitpix);
    ImageDesc desc;
    ASSERT_EQ(readBytes(primaryImage(bitpix, 3, 2), desc), Status::Ok);
    EXPECT_EQ(desc.image.sampleFormat, format);
    // The image has 3 * 2 = 6 samples, so the size runs from 6 bytes for BITPIX 8 to 48 for BITPIX
    // 64 or -64.
    EXPECT_EQ(desc.image.size, 6u * static_cast<unsigned>(std::abs(bitpix) / 8));
  }
}

// raw * scale + offset must land where the physical value belongs on 0..1.
TEST(FitsHeader, MapsStoredRangeOntoUnitInterval) {
  struct Point {
    double raw, want;
  };
  struct Case {
    const char* what;
    int bitpix;
    std::vector<std::string> cards;
    std::vector<Point> points;
  };
  // Integer types map physical 0 to 0 and the largest reachable physical value to 1. With BSCALE 2
  // and BZERO 100, raw -50 is physical 0 and raw 32767 is 65634, which becomes 1. With BSCALE -1
  // the top is at raw -32768 instead. Float types skip this normalisation: 0.5 * 2 + 1 stays 2.
  const Case cases[] = {
      {"unsigned 16-bit convention",
       16,
       {"BZERO   =                32768", "BSCALE  = 1"},
       {{-32768, 0}, {32767, 1}, {0, 32768.0 / 65535}}},
      {"unsigned 32-bit convention",
       32,
       {"BZERO   =           2147483648"},
       {{-2147483648.0, 0}, {2147483647.0, 1}}},
      {"unsigned 64-bit convention",
       64,
       {"BZERO   =  9223372036854775808"},
       {{-9223372036854775808.0, 0}, {9223372036854775807.0, 1}}},
      {"8-bit without scaling", 8, {}, {{0, 0}, {255, 1}}},
      // Signed data keep physical zero black instead of mid grey.
      {"signed 16-bit without BZERO", 16, {}, {{0, 0}, {32767, 1}}},
      {"signed 8-bit convention", 8, {"BZERO   =                 -128"}, {{128, 0}, {255, 1}}},
      {"BSCALE and BZERO straddling zero",
       16,
       {"BSCALE  = 2.0", "BZERO   = 100.0"},
       {{-50, 0}, {32767, 1}}},
      {"negative BSCALE", 16, {"BSCALE  = -1.0"}, {{0, 0}, {-32768, 1}}},
      {"BSCALE 0 maps everything to BZERO",
       16,
       {"BSCALE  = 0", "BZERO   = 0.25"},
       {{-7, 0.25}, {900, 0.25}}},
      {"float keeps physical values",
       -32,
       {"BSCALE  = 2.0", "BZERO   = 1.0"},
       {{0.5, 2.0}, {0, 1.0}}},
      // Non-finite scaling would make every sample inf or NaN: treated as absent.
      {"BSCALE NaN", 16, {"BSCALE  = NAN", "BZERO   = 32768"}, {{-32768, 0}, {32767, 1}}},
      {"BZERO infinite", -32, {"BZERO   = INF"}, {{0.5, 0.5}}},
      {"BZERO beyond single precision", 16, {"BZERO   = 1.0E39"}, {{0, 0}, {32767, 1}}},
      {"BSCALE beyond single precision", -64, {"BSCALE  = 1.0E300"}, {{3, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ImageDesc desc;
    ASSERT_EQ(readBytes(primaryImage(c.bitpix, 2, 2, c.cards), desc), Status::Ok);
    ASSERT_TRUE(std::isfinite(desc.image.scale));
    ASSERT_TRUE(std::isfinite(desc.image.offset));
    for (const Point& p : c.points) {
      // The arithmetic is done in double, since a float product would lose digits for 32-bit and
      // 64-bit raw values.
      double got =
          p.raw * static_cast<double>(desc.image.scale) + static_cast<double>(desc.image.offset);
      EXPECT_NEAR(got, p.want, 1e-6) << "raw " << p.raw;
    }
  }
}

TEST(FitsHeader, ImageExtensionCarriesItsOwnKeywords) {
  FitsWriter fw;
  // No axes means no data area, so the extension header follows directly in the next block.
  fw.primary(16, {}).str("TELESCOP", "primary only").end();
  size_t extStart = fw.size();
  fw.extension("IMAGE", -32, {5, 4}).str("OBJECT", "NGC 7023").end();
  size_t dataStart = fw.size();
  fw.zeros(5 * 4 * 4);
  ImageDesc desc;
  ASSERT_EQ(readBytes(fw.bytes(), desc), Status::Ok);
  EXPECT_EQ(desc.image.width, 5u);
  EXPECT_EQ(desc.image.height, 4u);
  EXPECT_EQ(desc.image.sampleFormat, SampleFormat::Float32);
  EXPECT_EQ(desc.image.position, dataStart);
  // Only the extension's own header counts; the primary's block is not included.
  EXPECT_EQ(desc.headerBytes, dataStart - extStart);
  EXPECT_EQ(desc.imageCount, 1);
  EXPECT_EQ(desc.keywordValue("OBJECT", ""), "NGC 7023");
  // Keywords of the primary header are not inherited by the extension, so neither TELESCOP nor
  // SIMPLE may show up.
  EXPECT_EQ(desc.findKeyword("TELESCOP"), nullptr);
  EXPECT_EQ(desc.findKeyword("SIMPLE"), nullptr);
  EXPECT_NE(desc.findKeyword("XTENSION"), nullptr);
}

TEST(FitsHeader, ChoosesLargestImage) {
  struct Case {
    const char* what;
    std::vector<std::pair<uint64_t, uint64_t>> sizes;
    uint64_t wantWidth;
  };
  // The areas decide: 100 * 100 and 200 * 50 are both 10000, so the first stays, while 200 * 60 =
  // 12000 replaces it.
  const Case cases[] = {
      {"equal areas keep the earlier", {{100, 100}, {200, 50}}, 100},
      {"a strictly larger later image wins", {{100, 100}, {200, 60}}, 200},
      {"the largest in the middle", {{10, 10}, {30, 30}, {20, 20}}, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FitsWriter fw;
    fw.primary(8, {}).end();
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      auto [w, h] = c.sizes[i];
      // HDUNUM numbers the extensions, so that the source of the keywords can be told apart from
      // the source of the pixels.
      fw.extension("IMAGE", 8, {w, h}).card("HDUNUM", static_cast<long long>(i + 1)).end();
      fw.zeros(static_cast<size_t>(w * h));
    }
    ImageDesc desc;
    ASSERT_EQ(readBytes(fw.bytes(), desc), Status::Ok);
    EXPECT_EQ(desc.image.width, c.wantWidth);
    EXPECT_EQ(desc.imageCount, static_cast<int32_t>(c.sizes.size()));
    // The keywords are those of the first usable image, whichever is chosen.
    EXPECT_EQ(desc.keywordValue("HDUNUM", ""), "1");
  }
}

TEST(FitsHeader, PlanesMakeGrayOrRgb) {
  struct Case {
    uint64_t planes;
    Status want;
    uint32_t channels;
    ColorSpace space;
  };
  // Three planes are the threshold for RGB, and 16 is the largest count kept as channels.
  const Case cases[] = {
      {1, Status::Ok, 1, ColorSpace::Gray},  {2, Status::Ok, 2, ColorSpace::Gray},
      {3, Status::Ok, 3, ColorSpace::RGB},   {16, Status::Ok, 16, ColorSpace::RGB},
      {17, Status::Ok, 1, ColorSpace::Gray},  // a cube beyond the channel limit: its first plane
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.planes);
    FitsWriter fw;
    fw.primary(16, {4, 3, c.planes}).end();
    fw.zeros(static_cast<size_t>(4 * 3 * 2 * c.planes));
    ImageDesc desc;
    ASSERT_EQ(readBytes(fw.bytes(), desc), c.want);
    EXPECT_EQ(desc.image.channels, c.channels);
    EXPECT_EQ(desc.image.colorSpace, c.space);
    // The plane count is reported only when it exceeds the channel limit, otherwise it is 0.
    EXPECT_EQ(desc.planes, c.planes > 16 ? c.planes : 0u);
    if (c.want == Status::Ok) {
      EXPECT_EQ(desc.image.size, 4 * 3 * 2 * c.planes);
    }
  }
}

// A binary table with a heap, then the image. Every block of the table's data area begins
// with a decoy END card, so a walk that steps by anything but the whole area (axes, heap
// and groups) meets an empty header and never finds the image.
TEST(FitsHeader, StepsOverBinaryTableHeap) {
  struct Case {
    const char* what;
    uint64_t rowBytes, rows, pcount, gcount;
  };
  // The area to step over is gcount * (pcount + rowBytes * rows). For the groups case that is 3 *
  // (1000 + 800) = 5400 bytes, or two blocks; counting a single group gives 1800 bytes, one block,
  // and lands on the decoy at 2880.
  const Case cases[] = {
      {"heap of a tile-compressed image", 8, 568, 476000, 1},
      {"heap shorter than a block", 8, 10, 100, 1},
      {"no heap", 16, 400, 0, 1},
      {"groups", 8, 100, 1000, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FitsWriter fw;
    fw.primary(16, {}).end();
    fw.extension("BINTABLE", 8, {c.rowBytes, c.rows}, static_cast<long long>(c.pcount),
                 static_cast<long long>(c.gcount))
        .str("TTYPE1", "COMPRESSED_DATA")
        .end();
    std::vector<uint8_t> area(static_cast<size_t>(c.gcount * (c.pcount + c.rowBytes * c.rows)), 0);
    // The copy is shortened at the end of the area, whose last block may hold fewer than the 8
    // bytes of the decoy.
    for (size_t at = 0; at < area.size(); at += kBlock)
      memcpy(area.data() + at, "END     ", std::min<size_t>(8, area.size() - at));
    fw.data(area);
    size_t imageData = 0;
    fw.extension("IMAGE", 16, {7, 5}).end();
    // Taken between the header and the data, when the writer's size is exactly the data offset the
    // reader must report.
    imageData = fw.size();
    fw.zeros(7 * 5 * 2);
    ImageDesc desc;
    ASSERT_EQ(readBytes(fw.bytes(), desc), Status::Ok);
    EXPECT_EQ(desc.image.width, 7u);
    EXPECT_EQ(desc.image.position, imageData);
    EXPECT_EQ(desc.imageCount, 1);
  }
}

// An empty extension (NAXIS 0) has a known size of nothing, so the walk goes on past it.
TEST(FitsHeader, StepsOverEmptyExtensions) {
  FitsWriter fw;
  fw.primary(16, {}).end();
  fw.extension("IMAGE", 16, {10, 10}).end().zeros(200);
  fw.extension("IMAGE", 16, {}).str("EXTNAME", "ERR").end();
  // The largest image lies behind the empty extension, so width 20 proves that the walk got past
  // it. The empty extension is not counted, which leaves two images.
  fw.extension("IMAGE", 16, {20, 20}).end().zeros(800);
  ImageDesc desc;
  ASSERT_EQ(readBytes(fw.bytes(), desc), Status::Ok);
  EXPECT_EQ(desc.image.width, 20u);
  EXPECT_EQ(desc.imageCount, 2);
}

// A primary array of four axes is no image for us, but its whole data area is stepped
// over (its first block holds a decoy END) to reach the image behind it.
TEST(FitsHeader, StepsOverPrimaryOfFourAxes) {
  FitsWriter fw;
  fw.primary(16, {40, 30, 2, 2}).end();
  std::vector<uint8_t> cube(40 * 30 * 2 * 2 * 2, 0);
  // The cube has 9600 bytes, so decoys go to 0, 2880, 5760 and 8640. The last leaves 960 bytes,
  // enough for the fixed copy of 8.
  for (size_t at = 0; at < cube.size(); at += kBlock) memcpy(cube.data() + at, "END     ", 8);
  fw.data(cube);
  fw.extension("IMAGE", 16, {5, 5}).end().zeros(50);
  ImageDesc desc;
  ASSERT_EQ(readBytes(fw.bytes(), desc), Status::Ok);
  EXPECT_EQ(desc.image.width, 5u);
  EXPECT_EQ(desc.imageCount, 1);
}

// An extension whose size cannot be told ends the walk; what was found before remains.
TEST(FitsHeader, StopsAtExtensionOfUnknownSize) {
  struct Case {
    const char* what;
    std::vector<std::string> tableCards;
  };
  // Each entry spoils one factor of the size calculation. The table's axes give 4 * 4 = 16 bytes,
  // so adding 16 to a PCOUNT of 2^64 - 1, or multiplying 16 by a GCOUNT of 2^63 - 1, exceeds 64
  // bits. NAXIS = 3 fails because no NAXIS3 card follows.
  const Case cases[] = {
      {"PCOUNT not a number", {"PCOUNT  = 'many'"}},
      {"negative PCOUNT", {"PCOUNT  =                   -5"}},
      {"GCOUNT not a number", {"GCOUNT  = 1.5"}},
      {"PCOUNT plus axes overflows", {"PCOUNT  = 18446744073709551615"}},
      {"GCOUNT times the area overflows", {"GCOUNT  = 9223372036854775807"}},
      {"BITPIX of no sample type", {"BITPIX  = 12"}},
      {"an axis missing", {"NAXIS   = 3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FitsWriter fw;
    fw.primary(16, {6, 6}).end().zeros(72);
    // The later cards override the table's regular ones.
    fw.extension("BINTABLE", 8, {4, 4});
    for (const std::string& t : c.tableCards) fw.raw(t);
    fw.end().zeros(16);
    // At 50 x 50 this image would win if the walk reached it, so width 6 shows that the walk
    // stopped at the table.
    fw.extension("IMAGE", 16, {50, 50}).end().zeros(5000);
    ImageDesc desc;
    ASSERT_EQ(readBytes(fw.bytes(), desc), Status::Ok);
    EXPECT_EQ(desc.image.width, 6u);
    EXPECT_EQ(desc.imageCount, 1);
  }
}

TEST(FitsHeader, RejectsHostileHeaders) {
  // The primary writes 5 cards, so blocks * 36 - 5 comments fill the requested number of blocks
  // exactly, with no room for an END.
  auto endless = [](size_t blocks) {
    FitsWriter fw;
    fw.primary(8, {2, 2});
    for (size_t i = 0; i < blocks * 36 - 5; ++i) fw.raw("COMMENT no end in sight");
    return fw.padHeader().bytes();
  };
  // After 5 cards and (block - 1) * 36 comments, END is the sixth card of the given block. This
  // places it on either side of the limit of 512 blocks.
  auto endInBlock = [](size_t block) {
    FitsWriter fw;
    fw.primary(8, {2, 2});
    for (size_t i = 0; i < (block - 1) * 36; ++i) fw.raw("COMMENT padding");
    return fw.end().zeros(4).bytes();
  };
  // Puts a broken extension behind a good image. A header that never ends is an error for the
  // whole file, unlike an extension of unknown size, which merely ends the walk.
  auto imageThen = [](const std::vector<uint8_t>& rest) {
    std::vector<uint8_t> out = primaryImage(16, 4, 4);
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
  };
  FitsWriter noSimple;
  noSimple.card("BITPIX", 8).card("NAXIS", 0).end();
  FitsWriter extNoEnd;
  extNoEnd.extension("IMAGE", 8, {2, 2}).padHeader();
  FitsWriter extEndless;
  extEndless.extension("IMAGE", 8, {2, 2});
  // With the 7 cards of the extension itself this spills into block 514, so the limit is met
  // before the file runs out.
  for (size_t i = 0; i < 513 * 36; ++i) extEndless.raw("COMMENT no end");
  extEndless.padHeader();
  std::vector<uint8_t> shortFile = primaryImage(8, 2, 2);
  shortFile.resize(kBlock - 1);
  std::vector<uint8_t> truncatedData = primaryImage(16, 40, 40);
  // The pixels need 40 * 40 * 2 = 3200 bytes, and the file keeps 3199 of them.
  truncatedData.resize(kBlock + 40 * 40 * 2 - 1);

  struct Case {
    const char* what;
    std::vector<uint8_t> file;
    Status want;
  };
  // Running out of file before END is Malformed, but passing 512 blocks is ResourceLimit even if
  // more file follows. BITPIX 4294967304 is 2^32 + 8 and counts as 8. An NAXIS1 of 2^64 must leave
  // the earlier width 1 in force, since a wrapped 0 would make the image unusable. A file that is
  // well formed but holds no usable image gives Unsupported.
  const Case cases[] = {
      {"one byte short of a block", shortFile, Status::NotRecognized},
      {"first header has no SIMPLE", noSimple.bytes(), Status::NotRecognized},
      {"a block holding only NAXIS = 0", FitsWriter().primary(8, {}).end().bytes(),
       Status::Unsupported},
      {"no END before the end of the file", endless(3), Status::Malformed},
      {"513 blocks without END", endless(513), Status::ResourceLimit},
      {"END in block 512", endInBlock(512), Status::Ok},
      {"END in block 513", endInBlock(513), Status::ResourceLimit},
      {"extension without END after a good image", imageThen(extNoEnd.bytes()), Status::Malformed},
      {"extension of 513 blocks after a good image", imageThen(extEndless.bytes()),
       Status::ResourceLimit},
      {"data area cut short", truncatedData, Status::Unsupported},
      {"BITPIX not a number",
       primaryCards({"BITPIX  = 'sixteen'", "NAXIS   = 2", "NAXIS1  = 2", "NAXIS2  = 2"}, 0),
       Status::Unsupported},
      {"BITPIX 24", primaryImage(8, 6, 2, {"BITPIX  = 24"}), Status::Unsupported},
      {"BITPIX with garbage high bits", primaryImage(8, 2, 2, {"BITPIX  = 4294967304"}),
       Status::Ok},
      {"NAXIS 1000 is ignored",
       primaryCards({"BITPIX  = 8", "NAXIS   = 1000", "NAXIS1  = 2", "NAXIS2  = 2"}, 0),
       Status::Unsupported},
      {"four axes", primaryImage(8, 2, 2, {"NAXIS   = 4", "NAXIS3  = 1", "NAXIS4  = 2"}),
       Status::Unsupported},
      {"one axis", primaryImage(8, 2, 2, {"NAXIS   = 1"}), Status::Unsupported},
      {"zero width", primaryCards({"BITPIX  = 8", "NAXIS   = 2", "NAXIS1  = 0", "NAXIS2  = 2"}, 0),
       Status::Unsupported},
      {"width 100000", primaryImage(8, 100000, 1), Status::Ok},
      {"width 100001", primaryImage(8, 100001, 1), Status::Unsupported},
      // A primary of unknown size: its data area is read as the next header.
      {"axis product overflows",
       primaryImage(64, 1, 1, {"NAXIS1  = 4294967296", "NAXIS2  = 4294967296"}), Status::Malformed},
      {"axis beyond 64 bits", primaryImage(8, 1, 1, {"NAXIS1  = 18446744073709551616"}),
       Status::Ok},
      {"binary table is no image",
       FitsWriter().primary(8, {}).end().extension("BINTABLE", 8, {4, 4}).end().zeros(16).bytes(),
       Status::Unsupported},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ImageDesc desc;
    EXPECT_EQ(readBytes(c.file, desc), c.want);
  }
}

// Every prefix of a good file, each in a heap block of exactly its size so that any read
// past the end trips AddressSanitizer.
TEST(FitsHeader, FailsCleanlyAtEveryTruncation) {
  FitsWriter fw;
  fw.primary(16, {}).end();  // [0, 2880)
  fw.extension("IMAGE", 16, {8, 8});
  // 7 cards of the extension, 40 comments and END make 48 cards, more than the 36 of one block, so
  // the header can also be cut between its two blocks.
  for (int i = 0; i < 40; ++i) fw.raw("COMMENT a second header block");
  fw.end();       // [2880, 8640)
  fw.zeros(128);  // data [8640, 8768), padded to 11520
  const std::vector<uint8_t>& full = fw.bytes();
  ASSERT_EQ(full.size(), 4 * kBlock);

  // The limits follow the layout: 2880, 5760, 8640 and 8768. From 8768 on, all 128 data bytes are
  // present and the missing fill up to 11520 does no harm.
  auto expected = [](size_t n) {
    if (n < kBlock) return Status::NotRecognized;
    if (n < 2 * kBlock) return Status::Unsupported;        // no room for another header
    if (n < 3 * kBlock) return Status::Malformed;          // extension header cut
    if (n < 3 * kBlock + 128) return Status::Unsupported;  // data area cut
    return Status::Ok;
  };
  for (size_t n = 0; n <= full.size(); ++n) {
    // A fresh vector for each length, since a shorter view of the full buffer would leave readable
    // bytes behind the cut.
    std::vector<uint8_t> cut(full.begin(), full.begin() + static_cast<ptrdiff_t>(n));
    ImageDesc desc;
    Status got = readBytes(cut, desc);
    if (got != expected(n)) {
      ADD_FAILURE() << "cut at " << n << ": got " << statusText(got);
      // Stops at the first mismatch, since neighbouring lengths would mostly repeat the same
      // failure.
      break;
    }
    if (got == Status::Ok) {
      EXPECT_EQ(desc.image.position, 3 * kBlock);
    }
  }
}

TEST(FitsHeader, ExaminesAtMost64Hdus) {
  // HDU 0 is empty, HDUs 1..63 are 2 x 2, and HDU 64 would be the largest.
  FitsWriter fw;
  fw.primary(8, {}).end();
  // Gives 63 images, which together with the empty primary fill the limit of 64 HDUs.
  for (int i = 1; i < 64; ++i) fw.extension("IMAGE", 8, {2, 2}).end().zeros(4);
  size_t beyond = fw.size();
  fw.extension("IMAGE", 8, {9, 9}).end().zeros(81);
  // Reaching this header would turn the result into an error, so Status::Ok already shows that the
  // walk ended earlier.
  fw.extension("IMAGE", 8, {2, 2}).padHeader();  // never ends: must not be reached
  MemoryReader mem(fw.bytes().data(), fw.bytes().size());
  CountingReader r(mem);
  ImageDesc desc;
  ASSERT_EQ(readFitsHeader(r, desc), Status::Ok);
  EXPECT_EQ(desc.image.width, 2u);
  EXPECT_EQ(desc.imageCount, 63);
  // Even the header block of HDU 64 must not be fetched, so no read may end past its start.
  EXPECT_LE(r.highestEnd, beyond);
}

TEST(FitsHeader, KeepsAtMost512KeywordsPerHeader) {
  FitsWriter fw;
  // Starts with a single axis, which alone is no image. The file becomes usable through the NAXIS
  // and NAXIS2 cards that come after the 600 fillers.
  fw.primary(8, {3});  // SIMPLE, BITPIX, NAXIS, NAXIS1
  for (int i = 0; i < 600; ++i) fw.card("K" + std::to_string(i), i);
  fw.card("NAXIS", 2).card("NAXIS2", 2).end().zeros(6);
  ImageDesc desc;
  ASSERT_EQ(readBytes(fw.bytes(), desc), Status::Ok);
  ASSERT_EQ(desc.keywords.size(), 512u);
  // The four structural cards leave 508 places, filled by K0 to K507.
  EXPECT_EQ(desc.keywords.back().name, "K507");
  // Structural cards past the cap still count.
  EXPECT_EQ(desc.image.height, 2u);
}

// The text budget spans the whole file: earlier headers use it up, and the keyword that
// crosses it is cut; the walk still honours every structural card.
TEST(FitsHeader, KeywordTextBudgetCutsCrossingKeyword) {
  // 78 bytes kept per filler: an 8-letter name and a 70-character value.
  auto filler = [](FitsWriter& fw, int n, int from) {
    // Each card is full: 8 columns of name, 2 for the sign and blank, 70 for the value with its
    // quotes. The format gives F and seven digits, which with the terminator fill name exactly.
    for (int i = 0; i < n; ++i) {
      char name[9];
      snprintf(name, sizeof name, "F%07d", from + i);
      fw.raw(std::string(name) + "= '" + std::string(68, 'x') + "'");
    }
  };
  FitsWriter fw;
  fw.primary(8, {});   // SIMPLE T, BITPIX 8, NAXIS 0: 7 + 7 + 6 = 20 bytes
  // No header here reaches the cap of 512 keywords: the primary has 503, each table 507 and the
  // image extension 407. What gets cut is therefore due to the text budget alone.
  filler(fw, 500, 0);  // 39000
  fw.end();
  for (int t = 0; t < 5; ++t) {
    // XTENSION 'BINTABLE' 18, BITPIX 7, NAXIS 6, NAXIS1 7, NAXIS2 7, PCOUNT 7, GCOUNT 7 = 59
    fw.extension("BINTABLE", 8, {1, 1});
    filler(fw, 500, 1000 * (t + 1));  // 39000
    fw.end().zeros(1);
  }
  // Used so far: 20 + 39000 + 5 * 39059 = 234315.
  fw.str("XTENSION", "IMAGE").card("BITPIX", 16).card("NAXIS", 2);  // 18 + 8 + 6 = 32
  // Left: 262144 - 234347 = 27797 = 356 fillers of 78 and 29 bytes of the 357th.
  filler(fw, 400, 9000);
  // These cards come after the budget is spent. They are not kept as keywords, yet the 3 x 2 size
  // and the 12 data bytes must still be understood from them.
  fw.card("NAXIS1", 3).card("NAXIS2", 2).card("PCOUNT", 0).card("GCOUNT", 1).end().zeros(12);

  ImageDesc desc;
  ASSERT_EQ(readBytes(fw.bytes(), desc), Status::Ok);
  EXPECT_EQ(desc.image.width, 3u);
  EXPECT_EQ(desc.image.height, 2u);
  ASSERT_EQ(desc.keywords.size(), 3u + 357u);
  const Keyword& cut = desc.keywords.back();
  EXPECT_EQ(cut.name, "F0009356");
  // The 29 bytes left over go to the 8 letters of the name, the opening quote and 20 characters of
  // text. The cut value has no closing quote.
  EXPECT_EQ(cut.value, "'" + std::string(20, 'x'));
  // The keyword before the cut one is complete, so the budget trims only at the crossing point.
  EXPECT_EQ(desc.keywords[desc.keywords.size() - 2].value.size(), 70u);
  EXPECT_EQ(desc.findKeyword("NAXIS1"), nullptr);
}

TEST(FitsHeader, ReadsColourFilterPattern) {
  struct Case {
    const char* what;
    std::vector<std::string> cards;
    uint64_t height;
    const char* pattern;
    bool bottomUp;
  };
  // The four letters are the 2 x 2 cell row by row, so an odd XBAYROFF turns RGGB into GRBG and an
  // odd YBAYROFF turns it into GBRG. Bottom-up storage makes the last row the top one: with height
  // 4 that is a second pattern row, which swaps the rows, and with height 3 it is a first one,
  // which changes nothing. An odd YBAYROFF and a bottom-up image of even height cancel out.
  const Case cases[] = {
      {"quoted lower case", {"BAYERPAT= 'rggb    '"}, 4, "RGGB", false},
      {"unquoted", {"BAYERPAT= BGGR"}, 4, "BGGR", false},
      {"keyword name in lower case", {"bayerpat= 'GBRG'"}, 4, "GBRG", false},
      {"COLORTYP when BAYERPAT is absent", {"COLORTYP= 'GRBG'"}, 4, "GRBG", false},
      {"five letters give none, COLORTYP not consulted",
       {"BAYERPAT= 'RGGBX'", "COLORTYP= 'GRBG'"},
       4,
       "",
       false},
      {"BAYERPAT wins over COLORTYP", {"COLORTYP= 'GRBG'", "BAYERPAT= 'BGGR'"}, 4, "BGGR", false},
      {"odd XBAYROFF swaps columns", {"BAYERPAT= 'RGGB'", "XBAYROFF= 1"}, 4, "GRBG", false},
      {"odd YBAYROFF swaps rows", {"BAYERPAT= 'RGGB'", "YBAYROFF= 1"}, 4, "GBRG", false},
      {"both offsets odd", {"BAYERPAT= 'RGGB'", "XBAYROFF= 1", "YBAYROFF= -1"}, 4, "BGGR", false},
      {"even offsets change nothing",
       {"BAYERPAT= 'RGGB'", "XBAYROFF= 2", "YBAYROFF= 0"},
       4,
       "RGGB",
       false},
      {"offset written as a real", {"BAYERPAT= 'RGGB'", "XBAYROFF= 1.0"}, 4, "GRBG", false},
      {"quoted offset is ignored", {"BAYERPAT= 'RGGB'", "XBAYROFF= '1'"}, 4, "RGGB", false},
      {"bottom-up, even height", {"BAYERPAT= 'RGGB'", "ROWORDER= 'BOTTOM-UP'"}, 4, "GBRG", true},
      {"bottom-up, odd height", {"BAYERPAT= 'RGGB'", "ROWORDER= 'BOTTOM-UP'"}, 3, "RGGB", true},
      {"bottom-up with odd YBAYROFF, even height",
       {"BAYERPAT= 'RGGB'", "ROWORDER= 'BOTTOM-UP'", "YBAYROFF= 1"},
       4,
       "RGGB",
       true},
      {"bottom-up with odd XBAYROFF, odd height",
       {"BAYERPAT= 'RGGB'", "ROWORDER= 'BOTTOM-UP'", "XBAYROFF= 1"},
       3,
       "GRBG",
       true},
      {"top-down", {"BAYERPAT= 'RGGB'", "ROWORDER= 'TOP-DOWN'"}, 4, "RGGB", false},
      {"bottom-up without a pattern", {"ROWORDER= 'BOTTOM-UP'"}, 4, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ImageDesc desc;
    ASSERT_EQ(readBytes(primaryImage(16, 6, c.height, c.cards), desc), Status::Ok);
    EXPECT_EQ(desc.cfaPattern, c.pattern);
    // The cell is 2 x 2 when a pattern is expected and 0 x 0 when the string is empty.
    uint32_t side = *c.pattern ? 2u : 0u;
    EXPECT_EQ(desc.cfaWidth, side);
    EXPECT_EQ(desc.cfaHeight, side);
    // The row order is reported on its own, even when no pattern is present or the pattern has
    // already been turned for it.
    EXPECT_EQ(desc.bottomUp, c.bottomUp);
  }
}

// The walk reads whole header blocks only and never touches a data area.
TEST(FitsHeader, ReadsHeaderBlocksOnly) {
  FitsWriter fw;
  std::vector<std::pair<size_t, size_t>> dataAreas;
  fw.primary(16, {30, 20});
  // 5 cards, 40 comments and END are 46 cards, so the header needs a second block and the walk a
  // second read.
  for (int i = 0; i < 40; ++i) fw.raw("HISTORY a two-block primary header");
  fw.end();
  dataAreas.emplace_back(fw.size(), 30 * 20 * 2);
  fw.zeros(30 * 20 * 2);
  // The fourth argument is PCOUNT, so the data area is 8 * 100 bytes of rows plus 9000 of heap.
  fw.extension("BINTABLE", 8, {8, 100}, 9000).end();
  dataAreas.emplace_back(fw.size(), 800 + 9000);
  fw.zeros(800 + 9000);
  fw.extension("IMAGE", -32, {10, 10}).end();
  dataAreas.emplace_back(fw.size(), 400);
  fw.zeros(400);

  MemoryReader mem(fw.bytes().data(), fw.bytes().size());
  CountingReader r(mem);
  ImageDesc desc;
  ASSERT_EQ(readFitsHeader(r, desc), Status::Ok);
  EXPECT_EQ(desc.image.width, 30u);
  // The table is walked over but not counted. The primary wins with 600 pixels against 100.
  EXPECT_EQ(desc.imageCount, 2);
  // Two primary blocks and one block each for the two extensions.
  EXPECT_EQ(r.reads.size(), 4u);
  for (auto [offset, len] : r.reads) {
    SCOPED_TRACE(offset);
    EXPECT_EQ(len, kBlock);
    EXPECT_EQ(offset % kBlock, 0u);
    // Both ranges are half open: a read may end exactly where a data area starts, or begin where
    // it ends.
    for (auto [start, bytes] : dataAreas)
      EXPECT_TRUE(offset + len <= start || offset >= start + bytes) << "data at " << start;
  }
}

// A byte source that fails after a number of good reads.
class FailingReader final : public Reader {
 public:
  // Holds only a reference, so the inner reader must outlive this one. goodReads is the number of
  // calls allowed through before the failures begin.
  FailingReader(Reader& inner, int goodReads) : inner_(inner), left_(goodReads) {}
  uint64_t size() const override { return inner_.size(); }
  bool read(uint64_t offset, void* dst, size_t len) override {
    // The counter is tested first, so once it is used up the inner reader is no longer called and
    // dst is left alone.
    return left_-- > 0 && inner_.read(offset, dst, len);
  }

 private:
  Reader& inner_;
  int left_;
};

TEST(FitsHeader, ReportsReadError) {
  FitsWriter fw;
  fw.primary(16, {4, 4}).end().zeros(32);
  fw.extension("IMAGE", 16, {4, 4}).end().zeros(32);
  MemoryReader mem(fw.bytes().data(), fw.bytes().size());
  // With 0 the first header fails. With 1 the primary header is read in its single block and the
  // extension's fails, and the good image already found must not hide the error.
  for (int good : {0, 1}) {
    SCOPED_TRACE(good);
    FailingReader r(mem, good);
    ImageDesc desc;
    EXPECT_EQ(readFitsHeader(r, desc), Status::ReadError);
  }
}

}  // namespace
}  // namespace sv
