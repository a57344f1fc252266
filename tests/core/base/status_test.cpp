#include "core/base/status.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

namespace sv {
namespace {

TEST(StatusText, NamesEveryCode) {
  const std::pair<Status, const char*> cases[] = {
      {Status::Ok, "ok"},
      {Status::NotRecognized, "not a recognized astronomy image file"},
      {Status::Malformed, "malformed file"},
      {Status::Unsupported, "unsupported variant"},
      {Status::ResourceLimit, "exceeds a resource limit"},
      {Status::Truncated, "file ends before the header says it should"},
      {Status::ReadError, "read error"},
      {Status::Canceled, "canceled"},
      {Status::TimeBudget, "time budget exhausted"},
      {static_cast<Status>(9), "unknown"},
      {static_cast<Status>(-1), "unknown"},
  };
  for (const auto& [status, text] : cases) EXPECT_STREQ(statusText(status), text);
}

TEST(Span, EqualsComparesLengthAndBytes) {
  const char bytes[] = "NAXIS1";
  EXPECT_TRUE(Span(bytes, 5).equals("NAXIS"));
  EXPECT_FALSE(Span(bytes, 5).equals("NAXIS1"));
  EXPECT_FALSE(Span(bytes, 6).equals("NAXIS"));
  EXPECT_FALSE(Span(bytes, 5).equals("naxis"));
  EXPECT_FALSE(Span(bytes, 5).equals(nullptr));
  EXPECT_TRUE(Span().equals(""));
  EXPECT_FALSE(Span().equals(nullptr));
}

TEST(Span, EqualsNoCaseFoldsOnlyAsciiLetters) {
  const char lower[] = "bayerpat";
  EXPECT_TRUE(Span(lower, 8).equalsNoCase("BAYERPAT"));
  EXPECT_TRUE(Span(lower, 8).equalsNoCase("BayerPat"));
  EXPECT_FALSE(Span(lower, 7).equalsNoCase("BAYERPAT"));  // span shorter
  EXPECT_FALSE(Span(lower, 8).equalsNoCase("BAYERPA"));   // text shorter
  EXPECT_FALSE(Span(lower, 8).equalsNoCase("BAYERPATT"));
  EXPECT_FALSE(Span(lower, 8).equalsNoCase(nullptr));
  EXPECT_TRUE(Span().equalsNoCase(""));
  // '[' and '{' differ only in bit 5 but are no letters.
  EXPECT_FALSE(Span("[", 1).equalsNoCase("{"));
  EXPECT_FALSE(Span("@", 1).equalsNoCase("`"));
  EXPECT_FALSE(Span("\xC9", 1).equalsNoCase("\xE9"));
}

TEST(Span, CopyToCapsAndTerminates) {
  const char text[] = "M 31";
  char dst[8];
  memset(dst, 'z', sizeof dst);
  EXPECT_EQ(Span(text, 4).copyTo(dst, 0), 0u);
  EXPECT_EQ(dst[0], 'z');  // nothing written
  EXPECT_EQ(Span(text, 4).copyTo(nullptr, 8), 0u);

  EXPECT_EQ(Span(text, 4).copyTo(dst, 1), 0u);
  EXPECT_EQ(dst[0], '\0');
  EXPECT_EQ(dst[1], 'z');

  EXPECT_EQ(Span(text, 4).copyTo(dst, 3), 2u);
  EXPECT_STREQ(dst, "M ");
  EXPECT_EQ(dst[3], 'z');

  EXPECT_EQ(Span(text, 4).copyTo(dst, sizeof dst), 4u);
  EXPECT_STREQ(dst, "M 31");
}

TEST(Span, TrimDropsOnlyWhitespaceBytes) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {" \t\n\v\f\rM 31 \r\n", "M 31"},
      {"   ", ""},
      {"", ""},
      {"x", "x"},
      {std::string("\0a\0", 3), std::string("\0a\0", 3)},  // NUL is no whitespace
      {"\x1f"
       "a\x0e",
       "\x1f"
       "a\x0e"},
      {"\xA0"
       "a",
       "\xA0"
       "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trim(Span(c.in.data(), c.in.size())).str(), c.want);
  }
  EXPECT_TRUE(trim(Span()).empty());
}

TEST(FitsStringValue, UnquotesAndReadsADoubledQuoteAsOne) {
  struct Case {
    std::string raw, want;
  };
  const Case cases[] = {
      {"'RICE_1  '", "RICE_1"},   // blanks after the text are padding
      {"  '  M 31 '  ", "M 31"},  // and those before it are dropped too
      {"'O''NEIL'", "O'NEIL"},    // a doubled quote is one quote
      {"'a''''b'", "a''b"},       // two doubled quotes are two quotes
      {"''''", "'"},              // a string of one quote
      {"''", ""},                 // the empty string
      {"'", "'"},                 // one quote is no string
      {"'open", "'open"},         // nor is a string left open
      {" 42 ", "42"},             // numbers are trimmed only
      {"it''s", "it''s"},         // unquoted text is left as written
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(fitsStringValue(Span(c.raw.data(), c.raw.size())), c.want);
  }
  EXPECT_EQ(fitsStringValue(Span()), "");
}

TEST(MulOverflows, ChecksFull64BitProduct) {
  uint64_t out = 7;
  EXPECT_FALSE(mulOverflows(0, UINT64_MAX, out));
  EXPECT_EQ(out, 0u);
  EXPECT_FALSE(mulOverflows(UINT64_MAX, 1, out));
  EXPECT_EQ(out, UINT64_MAX);
  EXPECT_FALSE(mulOverflows(4294967296u, 4294967295u, out));
  EXPECT_EQ(out, 18446744069414584320u);
  out = 7;
  EXPECT_TRUE(mulOverflows(4294967296u, 4294967296u, out));
  EXPECT_TRUE(mulOverflows(UINT64_MAX, 2, out));
  EXPECT_EQ(out, 7u);  // untouched on overflow
}

TEST(ParseUnsigned, AcceptsOnlyWholeTrimmedDigits) {
  struct Case {
    std::string text;
    bool ok64;
    uint64_t value;
    bool ok32;
  };
  const Case cases[] = {
      {" 123\t", true, 123, true},
      {"0", true, 0, true},
      {"007", true, 7, true},
      {"4294967295", true, 4294967295u, true},
      {"4294967296", true, 4294967296u, false},
      {"18446744073709551615", true, UINT64_MAX, false},
      {"18446744073709551616", false, 0, false},
      {"99999999999999999999", false, 0, false},
      {"12 3", false, 0, false},
      {"+1", false, 0, false},
      {"-0", false, 0, false},
      {"0x10", false, 0, false},
      {"1_000", false, 0, false},
      {"1.0", false, 0, false},
      {"", false, 0, false},
      {" \t ", false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.text + "'");
    Span s(c.text.data(), c.text.size());
    uint64_t v64 = 42;
    EXPECT_EQ(parseU64(s, v64), c.ok64);
    EXPECT_EQ(v64, c.ok64 ? c.value : 42u);
    uint32_t v32 = 42;
    EXPECT_EQ(parseU32(s, v32), c.ok32);
    EXPECT_EQ(v32, c.ok32 ? static_cast<uint32_t>(c.value) : 42u);
  }
}

TEST(ParseI64, AcceptsSignAndFullRange) {
  struct Case {
    std::string text;
    bool ok;
    int64_t value;
  };
  const Case cases[] = {
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775807", true, INT64_MAX},
      {"+9223372036854775807", true, INT64_MAX},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"-18446744073709551615", false, 0},
      {" -16 ", true, -16},
      {"- 42", true, -42},  // the part after the sign is trimmed again
      {"+0", true, 0},
      {"-0", true, 0},
      {"-", false, 0},
      {"+ ", false, 0},
      {"--1", false, 0},
      {"+-1", false, 0},
      {"1-", false, 0},
      {"", false, 0},
      {"-32.", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.text + "'");
    int64_t v = 42;
    EXPECT_EQ(parseI64(Span(c.text.data(), c.text.size()), v), c.ok);
    EXPECT_EQ(v, c.ok ? c.value : 42);
  }
}

TEST(ParseDouble, AcceptsWholeStrtodForms) {
  struct Case {
    std::string text;
    bool ok;
    double value;
  };
  const Case cases[] = {
      {" 2.5 ", true, 2.5},
      {"-1.5E-3", true, -0.0015},
      {"3713.66692596", true, 3713.66692596},
      {"32768.", true, 32768.0},
      {"0x1p3", true, 8.0},
      {"1.5x", false, 0},
      {"1,5", false, 0},
      {"1.5 2", false, 0},
      {"'2.5'", false, 0},
      {"", false, 0},
      {"  ", false, 0},
      {std::string(511, '0') + "1", true, 1.0},  // 512 bytes
      {std::string(512, '0') + "1", false, 0},   // 513 bytes
      {std::string(300, ' ') + "7" + std::string(300, ' '), true, 7.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.text.substr(0, 40) + "'");
    double v = 42.0;
    EXPECT_EQ(parseDouble(Span(c.text.data(), c.text.size()), v), c.ok);
    EXPECT_EQ(v, c.ok ? c.value : 42.0);
  }
  double v = 0.0;
  ASSERT_TRUE(parseDouble(spanOf("inf"), v));
  EXPECT_TRUE(std::isinf(v));
  ASSERT_TRUE(parseDouble(spanOf("NAN"), v));
  EXPECT_TRUE(std::isnan(v));
}

TEST(AppendCapped, AssignsWithinRemainingBudget) {
  std::string dst = "old";
  size_t remaining = 10;
  appendCapped(dst, "Gray", remaining);
  EXPECT_EQ(dst, "Gray");  // replaced, not appended
  EXPECT_EQ(remaining, 6u);
  appendCapped(dst, "PixInsight", remaining);
  EXPECT_EQ(dst, "PixIns");
  EXPECT_EQ(remaining, 0u);
  appendCapped(dst, "more", remaining);
  EXPECT_EQ(dst, "");
  EXPECT_EQ(remaining, 0u);
}

}  // namespace
}  // namespace sv
