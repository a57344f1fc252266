// The cache cleaner's PNG text reader, over files built in memory.
#include "programs/png_text.h"

#include <gtest/gtest.h>

#include <string>

#include "core/io/reader.h"
#include "tests/support/png_writer.h"
#include "tests/support/status_printer.h"

namespace sv::hosts {
namespace {

using test::PngWriter;

struct Read {
  // No case below expects ReadError, so a result left at this default fails its test.
  Status status = Status::ReadError;
  std::string value;
};

// The reader works on the bytes of `png` for the length of this call. The value is handed back
// whatever the status, so the failing cases can check that it stays empty.
Read uriOf(const std::string& png, const PngTextLimits& limits = PngTextLimits()) {
  MemoryReader reader(png.data(), png.size());
  Read r;
  r.status = pngTextValue(reader, "Thumb::URI", r.value, limits);
  return r;
}

// The length field of the chunk that starts at `at` set to `length`.
std::string withLength(std::string png, size_t at, uint32_t length) {
  // PNG lengths are big-endian: 100000 is 0x000186A0 and is stored as 00 01 86 A0. The string must
  // hold four bytes from `at` on. The chunk's CRC needs no update, as it covers the type and data
  // but not the length.
  for (int i = 0; i < 4; ++i)
    png[at + static_cast<size_t>(i)] = static_cast<char>(length >> (24 - 8 * i));
  return png;
}

TEST(PngText, FindsTheKeywordWithinItsLimits) {
  PngTextLimits tight;
  tight.maxChunks = 8;
  tight.maxTextBytes = 64;
  tight.maxChunkBytes = 4096;
  PngWriter many;
  // With IHDR in front, these eight put the URI chunk past tight's limit of 8, so the search must
  // stop before reaching it.
  for (int i = 0; i < 8; ++i) many.text("Comment", "x");
  const std::string uri = "file:///data/m31.fits";
  // A cut 20 bytes past this point keeps the text chunk's 8 bytes of length and type and 12 of
  // data: the 10-letter keyword, its null and the first letter of the URI.
  const std::string ihdrEnd = PngWriter().bytes();  // signature and IHDR
  struct Case {
    const char* what;
    std::string png;
    PngTextLimits limits;
    Status status;
    std::string value;
  };
  // Ok with an empty value means that no usable text was found, which is no error. The iTXt data
  // is given its size of 15 because its nulls would otherwise end the string early. Offset 8 is
  // just past the signature, so withLength alters IHDR there.
  const Case cases[] = {
      {"tEXt", PngWriter().text("Thumb::URI", uri).pixels().end().bytes(), tight, Status::Ok, uri},
      {"uncompressed iTXt after other text",
       PngWriter().text("Software", "x").intlText("Thumb::URI", uri).end().bytes(), tight,
       Status::Ok, uri},
      {"compressed iTXt is not read",
       PngWriter().chunk("iTXt", std::string("Thumb::URI\0\1\0\0\0", 15) + "xyz").end().bytes(),
       tight, Status::Ok, ""},
      {"an empty value lets a later one count",
       PngWriter().text("Thumb::URI", "").text("Thumb::URI", uri).end().bytes(), tight, Status::Ok,
       uri},
      {"keyword that only starts the same", PngWriter().text("Thumb::URIx", uri).end().bytes(),
       tight, Status::Ok, ""},
      {"text after IEND is not read", PngWriter().end().text("Thumb::URI", uri).bytes(), tight,
       Status::Ok, ""},
      {"text longer than the text limit is skipped unread",
       PngWriter().text("Thumb::URI", std::string(100, 'u')).text("Thumb::URI", uri).end().bytes(),
       tight, Status::Ok, uri},
      {"more chunks than the chunk limit", many.text("Thumb::URI", uri).end().bytes(), tight,
       Status::ResourceLimit, ""},
      {"a chunk over the chunk size limit",
       PngWriter().chunk("IDAT", std::string(5000, 'p')).text("Thumb::URI", uri).end().bytes(),
       tight, Status::Malformed, ""},
      {"a length beyond the format's bound",
       withLength(PngWriter().text("Thumb::URI", uri).end().bytes(), 8, 0x80000000u),
       PngTextLimits(), Status::Malformed, ""},
      {"a chunk that runs past the end of the file",
       withLength(PngWriter().text("Thumb::URI", uri).end().bytes(), 8, 100000), PngTextLimits(),
       Status::Truncated, ""},
      {"no IEND", PngWriter().text("Software", "x").bytes(), tight, Status::Truncated, ""},
      {"cut inside a text chunk",
       PngWriter().text("Thumb::URI", uri).bytes().substr(0, ihdrEnd.size() + 20), tight,
       Status::Truncated, ""},
      {"not a PNG", "Thumb::URI file:///x.fits\n", tight, Status::NotRecognized, ""},
      {"shorter than the signature", "\x89PNG", tight, Status::NotRecognized, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Read r = uriOf(c.png, c.limits);
    // Status and value are both checked, since Ok alone does not tell a found URI from a missing
    // one.
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.value, c.value);
  }
}

}  // namespace
}  // namespace sv::hosts
