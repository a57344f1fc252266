/*
 * Builds small XISF files in memory, some with `XisfWriter` and some from hand-written XML, and
 * checks what the header reader makes of them. Most tests pass the bytes through `readFile` or a
 * special `Reader` to `readXisfHeader` and then compare the returned status and the filled
 * `ImageDesc`. Others call the attribute, compression and subblock parsers directly. Besides the
 * plain cases they pin down limits, which image is chosen, which faults are fatal and which only
 * drop a part, and that stale contents of a reused description are cleared. Many offsets in the
 * XML are worked out from attachments starting at byte 4112, so they have to change together with
 * the layout that `rawXisf` produces.
 */
#include "core/xisf/xisf.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/base/failure.h"
#include "tests/support/counting_reader.h"
#include "tests/support/xisf_writer.h"

namespace sv {
namespace {

using test::rawXisf;
using test::XisfImage;
using test::XisfWriter;

// The given bytes followed by `fill` up to a claimed size, so large files cost nothing.
class PaddedReader final : public Reader {
 public:
  // `size` is the length the reader claims and is independent of how many bytes are given. A file
  // of 12 MB thus needs only its header in memory.
  PaddedReader(std::vector<uint8_t> bytes, uint64_t size, uint8_t fill = 0)
      : bytes_(std::move(bytes)), size_(size), fill_(fill) {}
  uint64_t size() const override { return size_; }
  bool read(uint64_t offset, void* dst, size_t len) override {
    // The offset is tested first so that `size_ - offset` can't wrap below zero. Adding `offset +
    // len` instead could overflow for huge offsets.
    if (offset > size_ || len > size_ - offset) return false;
    auto* out = static_cast<uint8_t*>(dst);
    for (size_t i = 0; i < len; ++i) {
      const uint64_t at = offset + i;
      out[i] = at < bytes_.size() ? bytes_[at] : fill_;
    }
    return true;
  }

 private:
  std::vector<uint8_t> bytes_;
  uint64_t size_;
  uint8_t fill_;
};

// Fails every read from offset `failFrom` on.
class FailingReader final : public Reader {
 public:
  FailingReader(const std::vector<uint8_t>& bytes, uint64_t failFrom)
      : inner_(bytes.data(), bytes.size()), failFrom_(failFrom) {}
  uint64_t size() const override { return inner_.size(); }
  bool read(uint64_t offset, void* dst, size_t len) override {
    // Only the start of a read is compared with `failFrom_`. A read that starts before it and runs
    // past it still succeeds, so a test has to pick an offset where the code under test starts a
    // read.
    return offset < failFrom_ && inner_.read(offset, dst, len);
  }

 private:
  MemoryReader inner_;
  uint64_t failFrom_;
};

// Reads a whole file held in memory. The default index of -1 lets the reader choose the image, and
// `desc` is passed on as it is, so a test can fill it with stale values first.
Status readFile(const std::vector<uint8_t>& file, ImageDesc& desc, int index = -1) {
  MemoryReader r(file.data(), file.size());
  return readXisfHeader(r, desc, index);
}

// With `empty` false the tag is left open, and the caller adds the children and the closing
// `</Image>`.
std::string imageTag(const std::string& attrs, bool empty = true) {
  return "<Image " + attrs + (empty ? "/>" : ">");
}

// Wraps the body in a well-formed root element. Tests that need broken markup cut this result or
// write their own text.
std::string doc(const std::string& body) {
  return "<?xml version=\"1.0\"?><xisf version=\"1.0\">" + body + "</xisf>";
}

// Unpacks a zlib stream that must give exactly `size` bytes. A damaged stream or another length
// returns an empty vector, which then differs from the non-empty bytes the callers expect, so the
// failure shows up in their comparison.
std::vector<uint8_t> inflate(const std::vector<uint8_t>& in, size_t size) {
  std::vector<uint8_t> out(size);
  uLongf outLen = static_cast<uLongf>(size);
  uLong inLen = static_cast<uLong>(in.size());
  if (uncompress2(out.data(), &outLen, in.data(), &inLen) != Z_OK || outLen != size) return {};
  return out;
}

// The signature check needs the full 16-byte preamble but does not judge the header length in it:
// `preamble(0)` announces an empty header and is still recognised.
TEST(XisfSignature, RecognisesPreamble) {
  std::vector<uint8_t> good = XisfWriter::preamble(0);
  std::vector<uint8_t> shortFile(good.begin(), good.begin() + 15);
  std::vector<uint8_t> wrong = good;
  wrong[7] = '1';
  struct Case {
    const char* what;
    const std::vector<uint8_t>* bytes;
    bool want;
  };
  const Case cases[] = {{"16-byte preamble", &good, true},
                        {"15 bytes", &shortFile, false},
                        {"XISF0101", &wrong, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryReader r(c.bytes->data(), c.bytes->size());
    EXPECT_EQ(looksLikeXisf(r), c.want);
  }
  // A read error counts as "not XISF" here, since the function has only a bool to answer with.
  FailingReader failing(good, 0);
  EXPECT_FALSE(looksLikeXisf(failing));
}

// Each fault in the first 16 bytes has its own status, so callers can tell a foreign file from a
// damaged, cut or oversized one.
TEST(XisfHeader, RejectsBadPreambles) {
  const std::string xml =
      doc(imageTag("geometry=\"1:1:1\" sampleFormat=\"UInt8\" location=\"inline\""));
  // The last argument of 0 gives a file that ends right after the XML. With padding behind it, the
  // case whose header is one byte too long would still fit.
  std::vector<uint8_t> good = rawXisf(xml, {}, 0);
  // Rewrites the header length, a little-endian 32-bit number at bytes 8 to 11. For example,
  // 16777217 is stored as 01 00 00 01.
  auto withLength = [&](uint32_t len) {
    std::vector<uint8_t> f = good;
    for (int i = 0; i < 4; ++i)
      f[8 + static_cast<size_t>(i)] = static_cast<uint8_t>(len >> (8 * i));
    return f;
  };
  std::vector<uint8_t> wrongSig = good;
  wrongSig[0] = 'x';
  struct Case {
    const char* what;
    std::vector<uint8_t> file;
    Status want;
  };
  // The file is tiny in the last case too, yet the expected status is ResourceLimit and not
  // Truncated. The limit therefore has to be tested before the length is compared with the file
  // size.
  const Case cases[] = {
      {"good", good, Status::Ok},
      {"15 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 15), Status::NotRecognized},
      {"wrong signature", wrongSig, Status::NotRecognized},
      {"header length 0", withLength(0), Status::Malformed},
      {"header one byte past the end", withLength(static_cast<uint32_t>(xml.size() + 1)),
       Status::Truncated},
      {"header length above 16 MiB", withLength(16777217), Status::ResourceLimit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ImageDesc desc;
    // A leftover keyword shows whether the description is reset. It must be gone after failures as
    // well as after success, or a caller reusing the object would see data from the previous file.
    desc.keywords.push_back({"STALE", "1", ""});
    EXPECT_EQ(readFile(c.file, desc), c.want);
    EXPECT_EQ(desc.container, Container::Xisf);
    EXPECT_TRUE(desc.keywords.empty());
  }

  ImageDesc desc;
  // Failing from offset 0 hits the preamble, failing from 16 hits the XML behind it. Both must
  // give ReadError, which keeps an I/O fault apart from a short or damaged file.
  FailingReader preambleFails(good, 0);
  EXPECT_EQ(readXisfHeader(preambleFails, desc, -1), Status::ReadError);
  FailingReader headerFails(good, 16);
  EXPECT_EQ(readXisfHeader(headerFails, desc, -1), Status::ReadError);
}

// The accepting side of the limit: 16777216 bytes pass here, while one byte more is refused in
// `RejectsBadPreambles`.
TEST(XisfHeader, AcceptsHeaderOfExactly16MiB) {
  const std::string xml =
      doc(imageTag("geometry=\"1:1:1\" sampleFormat=\"UInt8\" location=\"inline\""));
  constexpr uint32_t kLimit = 16777216;
  std::vector<uint8_t> head = XisfWriter::preamble(kLimit);
  head.insert(head.end(), xml.begin(), xml.end());
  // The XML is followed by spaces up to the claimed length, because blank text after the root
  // element is allowed in XML and zero bytes are not.
  PaddedReader atLimit(head, 16 + uint64_t{kLimit}, ' ');
  ImageDesc desc;
  EXPECT_EQ(readXisfHeader(atLimit, desc, -1), Status::Ok);
  EXPECT_EQ(desc.headerBytes, kLimit);
}

// Follows one image with keywords, properties, a filter pattern and a thumbnail from the writer to
// the description. Values that the reader changes on the way are given in a form that shows the
// change, such as the lower-case "rggb".
TEST(XisfHeader, FillsDescriptionOfImage) {
  XisfWriter w;
  XisfImage& img = w.image(6, 4, 3, "UInt16").colorSpace("RGB").byteOrder("big").sky();
  img.keyword("OBJECT", "'M 31'", "target").keyword("EXPTIME", "300.", "");
  img.property("Observation:Object:Name", "String", "Andromeda & co");
  img.property("Instrument:Camera:Name", "String", "ZWO", true);
  img.cfa("rggb").thumbnail(XisfImage().geometry(3, 2, 1).format("UInt8"));
  const std::vector<uint8_t> file = w.bytes();

  ImageDesc d;
  ASSERT_EQ(readFile(file, d), Status::Ok);
  EXPECT_EQ(d.container, Container::Xisf);
  EXPECT_EQ(d.imageCount, 1);
  // Three of the four length bytes are enough, since they cover lengths below 16 MiB and this
  // header is far smaller.
  const uint64_t headerLen = uint64_t{file[8]} | uint64_t{file[9]} << 8 | uint64_t{file[10]} << 16;
  EXPECT_EQ(d.headerBytes, headerLen);

  const PixelBlock& b = d.image;
  EXPECT_EQ(b.width, 6u);
  EXPECT_EQ(b.height, 4u);
  EXPECT_EQ(b.channels, 3u);
  EXPECT_EQ(b.sampleFormat, SampleFormat::UInt16);
  EXPECT_EQ(b.colorSpace, ColorSpace::RGB);
  // 1 stands for big-endian samples and 0 for little-endian, as `ReadsForms` checks for the other
  // value.
  EXPECT_EQ(b.byteOrder, 1u);
  // The scale brings the largest UInt16 value, 65535, to 1.
  EXPECT_FLOAT_EQ(b.scale, 1.0f / 65535.0f);
  EXPECT_EQ(b.location, Location::Attachment);
  // Width, height, channels and bytes per sample: 6 * 4 * 3 * 2 = 144.
  EXPECT_EQ(b.size, 6u * 4 * 3 * 2);
  // Guards the iterators below, which would run past the end of `file` if the range were wrong.
  ASSERT_LE(b.position + b.size, file.size());
  // The attachment holds the pixels exactly where the header says.
  EXPECT_EQ(std::vector<uint8_t>(file.begin() + static_cast<long>(b.position),
                                 file.begin() + static_cast<long>(b.position + b.size)),
            img.pixelBytes);
  EXPECT_EQ(b.codec, Codec::None);

  ASSERT_EQ(d.keywords.size(), 2u);
  EXPECT_EQ(d.keywords[0].name, "OBJECT");
  // The FITS quotes belong to the value and are kept.
  EXPECT_EQ(d.keywords[0].value, "'M 31'");
  EXPECT_EQ(d.keywords[0].comment, "target");
  ASSERT_EQ(d.properties.size(), 2u);  // the Metadata property is not an image child
  // The ampersand has to be escaped in the XML, so getting it back as a plain character shows that
  // entities are decoded.
  EXPECT_EQ(d.properties[0].value, "Andromeda & co");
  EXPECT_EQ(d.properties[1].id, "Instrument:Camera:Name");
  EXPECT_EQ(d.properties[1].value, "ZWO");
  EXPECT_EQ(d.cfaPattern, "RGGB");
  EXPECT_EQ(d.cfaWidth, 2u);
  EXPECT_EQ(d.cfaHeight, 2u);
  ASSERT_TRUE(d.hasThumbnail);
  EXPECT_EQ(d.thumbnail.width, 3u);
  EXPECT_EQ(d.thumbnail.sampleFormat, SampleFormat::UInt8);
  EXPECT_EQ(d.thumbnail.location, Location::Attachment);
}

// The rules for choosing an image when the caller gives no index, and what an index means. The
// reader prefers the image with the most pixel bytes, then an attachment over header-carried data,
// then the first in document order, and it passes over a truncated image while an intact one
// remains.
TEST(XisfHeader, ChoosesImage) {
  // 100 * 100 * 2 = 20000 bytes from 4112 on, so this block ends at 24112, exactly where `large`
  // begins.
  const std::string small =
      imageTag("geometry=\"100:100:1\" sampleFormat=\"UInt16\" location=\"attachment:4112:20000\"");
  // 4000 * 3000 * 1 = 12000000 bytes. A file claimed to be 24112 bytes long holds all of `small`
  // and nothing of this image.
  const std::string large = imageTag(
      "geometry=\"4000:3000:1\" sampleFormat=\"UInt8\" location=\"attachment:24112:12000000\"");
  const std::string embedded =
      imageTag("geometry=\"10:10:1\" sampleFormat=\"UInt8\" location=\"embedded\"");
  const std::string attached =
      imageTag("geometry=\"10:10:1\" sampleFormat=\"UInt8\" location=\"attachment:4112:100\"");
  // The same size as `attached` but 100 bytes further into the file. Placed first in the XML it
  // must win, which shows that ties go by document order and not by file offset.
  const std::string attachedToo =
      imageTag("geometry=\"10:10:1\" sampleFormat=\"UInt8\" location=\"attachment:4212:100\"");
  const std::string bigger =
      imageTag("geometry=\"10:10:1\" sampleFormat=\"UInt8\" location=\"attachment:4112:150\"");
  // A width of 0 makes the image unusable, but it still takes an index and counts in `imageCount`.
  const std::string unusable =
      imageTag("geometry=\"0:10:1\" sampleFormat=\"UInt8\" location=\"embedded\"");
  constexpr uint64_t kFull = 24112 + 12000000;
  struct Case {
    const char* what;
    std::string xml;
    uint64_t fileSize;
    int index;
    Status want;
    uint64_t position;  // of the chosen image's block (0 for header-carried ones)
    uint64_t width;
    int32_t count;
  };
  // An index is obeyed even when another image would be better: the truncated one is returned as
  // Truncated with its position and width filled in. An unusable or non-existent index gives
  // Unsupported and leaves the position and width at 0, with no fallback to another image.
  const Case cases[] = {
      {"most pixel bytes", doc(small + large), kFull, -1, Status::Ok, 24112, 4000, 2},
      {"by index", doc(small + large), kFull, 0, Status::Ok, 4112, 100, 2},
      {"attachment beats embedded of equal bytes", doc(embedded + attached), 4212, -1, Status::Ok,
       4112, 10, 2},
      {"equal attachments: the first", doc(attachedToo + attached), 4312, -1, Status::Ok, 4212, 10,
       2},
      {"larger attachment of equal pixel bytes", doc(attached + bigger), 4262, -1, Status::Ok, 4112,
       10, 2},
      {"truncated large image does not hide an intact one", doc(small + large), 24112, -1,
       Status::Ok, 4112, 100, 2},
      {"a truncated image chosen by index", doc(small + large), 24112, 1, Status::Truncated, 24112,
       4000, 2},
      {"the only image truncated", doc(large), 24112, -1, Status::Truncated, 24112, 4000, 1},
      {"index counts unusable images", doc(unusable + attached), 4212, 1, Status::Ok, 4112, 10, 2},
      {"index of an unusable image", doc(unusable + attached), 4212, 0, Status::Unsupported, 0, 0,
       2},
      {"index past the last image", doc(attached), 4212, 3, Status::Unsupported, 0, 0, 1},
      {"images at any depth", doc("<Metadata>" + unusable + "</Metadata>" + attached), 4212, 1,
       Status::Ok, 4112, 10, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> head = rawXisf(c.xml);
    // The claimed size alone decides whether an attachment fits, so the same XML serves for the
    // intact and the truncated cases.
    PaddedReader r(head, c.fileSize);
    ImageDesc d;
    EXPECT_EQ(readXisfHeader(r, d, c.index), c.want);
    EXPECT_EQ(d.image.position, c.position);
    EXPECT_EQ(d.image.width, c.width);
    EXPECT_EQ(d.imageCount, c.count);
  }
}

// Without a usable image the state of the XML decides the status. A header that parses to its end
// is Unsupported, while one that breaks off is Malformed, since the break may have hidden an
// image.
TEST(XisfHeader, ReportsHeadersWithoutUsableImage) {
  const std::string zeroWide =
      imageTag("geometry=\"0:10:1\" sampleFormat=\"UInt16\" location=\"attachment:4112:20\"");
  struct Case {
    const char* what;
    std::string xml;
    Status want;
  };
  const std::string clean = doc(zeroWide);
  const Case cases[] = {
      {"bad geometry, clean XML", clean, Status::Unsupported},
      {"bad geometry, XML cut inside a tag", clean.substr(0, clean.find("location")),
       Status::Malformed},
      {"no Image at all", doc("<Metadata/>"), Status::Unsupported},
      {"unknown sample format",
       doc(imageTag("geometry=\"1:1:1\" sampleFormat=\"Float16\" location=\"inline\"")),
       Status::Unsupported},
      {"inline:base16",
       doc(imageTag("geometry=\"1:1:1\" sampleFormat=\"UInt8\" location=\"inline:base16\"")),
       Status::Unsupported},
      {"not XML", "\x01\x02 garbage <<<", Status::Malformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ImageDesc d;
    // The 20 zero bytes become the attachment at 4112 that `zeroWide` refers to, so its geometry
    // is the only thing wrong with it.
    EXPECT_EQ(readFile(rawXisf(c.xml, std::vector<uint8_t>(20)), d), c.want);
    EXPECT_EQ(d.container, Container::Xisf);
  }
}

// The reason names the attribute: missing as missing, a value not read by its text.
TEST(XisfHeader, NamesTheAttributeItCannotRead) {
  // The first three rows leave out an attribute that an image must have. The other optional ones,
  // such as colorSpace, have defaults and are refused only when present with a value that isn't
  // known.
  struct Case {
    const char* attrs;
    const char* reason;
  } cases[] = {
      {"geometry=\"1:1:1\" location=\"inline\"", "the XISF image has no sampleFormat attribute"},
      {"sampleFormat=\"UInt8\" location=\"inline\"", "the XISF image has no geometry attribute"},
      {"geometry=\"1:1:1\" sampleFormat=\"UInt8\"", "the XISF image has no location attribute"},
      {"geometry=\"1:1:1\" sampleFormat=\"Float16\" location=\"inline\"",
       "XISF sample format \"Float16\" is not one Skyvane reads"},
      {"geometry=\"1:1:1\" sampleFormat=\"UInt8\" colorSpace=\"CMYK\" location=\"inline\"",
       "XISF colorSpace \"CMYK\" is not one Skyvane reads"},
      {"geometry=\"1:1:1\" sampleFormat=\"UInt8\" byteOrder=\"middle\" location=\"inline\"",
       "XISF byteOrder \"middle\" is not one Skyvane reads"},
      {"geometry=\"1:1:1\" sampleFormat=\"UInt8\" pixelStorage=\"Tiled\" location=\"inline\"",
       "XISF pixelStorage \"Tiled\" is not one Skyvane reads"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attrs);
    ImageDesc d;
    const Status s = readFile(rawXisf(doc(imageTag(c.attrs)), std::vector<uint8_t>(20)), d);
    EXPECT_EQ(s, Status::Unsupported);
    // The full text is compared, so changing the wording of a reason means changing this table
    // too.
    EXPECT_STREQ(failureReason(s), c.reason);
  }
}

// Checks the size rules for a block. A plain attachment may be longer than the pixels but not
// shorter, while a compressed one must declare exactly the pixel size, whatever its stored size
// is.
TEST(XisfHeader, ValidatesChosenBlock) {
  struct Case {
    const char* what;
    std::string attrs;
    Status want;
  };
  // 4 * 2 * 1 samples of 2 bytes make the 16. With 20 attachment bytes from 4112 on, the file ends
  // at 4132, so size 20 just fits and 21 does not.
  const std::string g = "geometry=\"4:2:1\" sampleFormat=\"UInt16\" ";  // 16 pixel bytes
  const Case cases[] = {
      {"attachment fits", g + "location=\"attachment:4112:16\"", Status::Ok},
      {"attachment larger than the pixels", g + "location=\"attachment:4112:20\"", Status::Ok},
      {"attachment past the end", g + "location=\"attachment:4112:21\"", Status::Truncated},
      {"attachment end overflows", g + "location=\"attachment:18446744073709551615:16\"",
       Status::Truncated},
      {"attachment of size 0", g + "location=\"attachment:4112:0\"", Status::Malformed},
      {"attachment shorter than the pixels", g + "location=\"attachment:4112:15\"",
       Status::Malformed},
      {"compressed to the pixel size",
       g + "location=\"attachment:4112:20\" compression=\"zlib:16\"", Status::Ok},
      {"compressed to another size", g + "location=\"attachment:4112:20\" compression=\"zlib:17\"",
       Status::Malformed},
      {"inline, compressed to another size", g + "location=\"inline\" compression=\"zstd:15\"",
       Status::Malformed},
      {"inline without bytes", g + "location=\"inline\"", Status::Ok},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ImageDesc d;
    EXPECT_EQ(readFile(rawXisf(doc(imageTag(c.attrs)), std::vector<uint8_t>(20)), d), c.want);
  }
}

// Parses one tag and hands its attributes to `readPixelBlockAttrs`. The tag must start the text,
// and false means either that no element was found or that its attributes were refused. `b` is
// passed on without being reset.
bool readTag(const std::string& tag, PixelBlock& b) {
  XmlPull x(tag.data(), tag.data() + tag.size());
  if (x.next() != XmlEvent::StartElement) return false;
  return readPixelBlockAttrs(x, b);
}

// Each entry breaks one rule and has to be refused on its own. Names are matched with their exact
// case, so "uint8", "rgb" and "Embedded" fail.
TEST(PixelBlockAttrs, RejectsBadAttributes) {
  const std::string ok = " sampleFormat=\"UInt8\" location=\"embedded\"";
  const std::string geo = "geometry=\"2:2:1\" sampleFormat=\"UInt8\" ";
  // Geometry takes exactly three numbers, with sides from 1 to 100000 and 1 to 16 channels.
  // `ReadsForms` covers the accepted end with 100000:3:16.
  const char* bad[] = {
      "geometry=\"2:2\"",    "geometry=\"2:2:1:1\"",    "geometry=\"0:2:1\"",
      "geometry=\"2:0:1\"",  "geometry=\"100001:2:1\"", "geometry=\"2:100001:1\"",
      "geometry=\"2:2:0\"",  "geometry=\"2:2:17\"",     "geometry=\"2:x:1\"",
      "geometry=\"-2:2:1\"",
  };
  for (const char* g : bad) {
    SCOPED_TRACE(g);
    PixelBlock b;
    EXPECT_FALSE(readTag("<Image " + std::string(g) + ok + "/>", b));
  }
  // An attachment needs exactly two numbers, its position and size. A bad subblock list refuses
  // the whole block even when the compression attribute beside it is valid.
  const std::string rest[] = {
      "geometry=\"2:2:1\" location=\"embedded\"",
      "geometry=\"2:2:1\" sampleFormat=\"uint8\" location=\"embedded\"",
      geo + "location=\"embedded\" colorSpace=\"rgb\"",
      geo + "location=\"embedded\" byteOrder=\"network\"",
      geo + "location=\"embedded\" pixelStorage=\"Tiled\"",
      geo,
      geo + "location=\"\"",
      geo + "location=\"attachment:1\"",
      geo + "location=\"attachment:1:2:3\"",
      geo + "location=\"attachment:x:2\"",
      geo + "location=\"Embedded\"",
      geo + "location=\"inline:hex\"",
      geo + "location=\"embedded\" compression=\"gzip:4\"",
      geo + "location=\"embedded\" compression=\"zlib:4\" subblocks=\"4\"",
  };
  for (const std::string& attrs : rest) {
    SCOPED_TRACE(attrs);
    PixelBlock b;
    EXPECT_FALSE(readTag("<Image " + attrs + "/>", b));
  }
}

// Reads the largest allowed width and channel count with all attributes present, then the shorter
// location forms and the defaults.
TEST(PixelBlockAttrs, ReadsForms) {
  PixelBlock b;
  // Leftovers from an earlier use. Afterwards `data` must be empty and `subblocks` must hold the
  // two new pieces alone.
  b.data = {1, 2, 3};
  b.subblocks.push_back({1, 1});
  ASSERT_TRUE(readTag(
      "<Image geometry=\"100000:3:16\" sampleFormat=\"Int16\" colorSpace=\"CIELab\" "
      "byteOrder=\"little\" "
      "pixelStorage=\"Normal\" location=\"attachment:4096:9\" compression=\"lz4hc+sh:9600000:2\" "
      "subblocks=\"5,4800000:4,4800000\"/>",
      b));
  EXPECT_EQ(b.width, 100000u);
  EXPECT_EQ(b.height, 3u);
  EXPECT_EQ(b.channels, 16u);
  EXPECT_EQ(b.sampleFormat, SampleFormat::Int16);
  // Signed samples are shifted to start at 0. With a scale of 1/65535, -32768 becomes 0 and 32767
  // becomes 1.
  EXPECT_FLOAT_EQ(b.offset, 32768.0f / 65535.0f);
  EXPECT_EQ(b.colorSpace, ColorSpace::CIELab);
  EXPECT_EQ(b.byteOrder, 0u);
  // "Normal" storage keeps the channels of a pixel together, while the default is planar.
  EXPECT_TRUE(b.interleaved);
  EXPECT_EQ(b.location, Location::Attachment);
  EXPECT_EQ(b.position, 4096u);
  EXPECT_EQ(b.size, 9u);
  EXPECT_TRUE(b.data.empty());
  EXPECT_EQ(b.codec, Codec::LZ4HC);
  EXPECT_TRUE(b.byteShuffle);
  EXPECT_EQ(b.itemSize, 2u);
  ASSERT_EQ(b.subblocks.size(), 2u);
  EXPECT_EQ(b.subblocks[1].compressedSize, 4u);

  struct Case {
    const char* location;
    Location want;
  };
  // A bare "inline" is taken like "inline:base64", and whatever follows "embedded:" is ignored.
  const Case locations[] = {{"inline", Location::Inline},
                            {"inline:base64", Location::Inline},
                            {"embedded:anything:at:all", Location::Embedded},
                            {"attachment:0:1", Location::Attachment}};
  for (const Case& c : locations) {
    SCOPED_TRACE(c.location);
    PixelBlock p;
    // The Thumbnail tag goes through the same function as Image, because the attributes are read
    // without regard to the element name. It has no colorSpace or pixelStorage, so the checks
    // below see the defaults.
    ASSERT_TRUE(readTag("<Thumbnail geometry=\"1:1:1\" sampleFormat=\"UInt8\" location=\"" +
                            std::string(c.location) + "\"/>",
                        p));
    EXPECT_EQ(p.location, c.want);
    EXPECT_EQ(p.colorSpace, ColorSpace::Gray);
    EXPECT_FALSE(p.interleaved);
  }
}

// Checks the text form codec[+sh]:size[:item]. The item size defaults to 1 and must lie between 1
// and 64.
TEST(Compression, ParsesCodecSizeAndItemSize) {
  struct Case {
    const char* text;
    bool ok;
    Codec codec;
    bool shuffle;
    uint64_t size;
    uint64_t item;
  };
  const Case cases[] = {
      {"zlib+sh:4000000:2", true, Codec::Zlib, true, 4000000, 2},
      {"zlib+sh:4000000", true, Codec::Zlib, false, 4000000, 1},
      {"zlib+sh:1000:1", true, Codec::Zlib, false, 1000, 1},
      {"lz4:10", true, Codec::LZ4, false, 10, 1},
      {"lz4hc:10:", true, Codec::LZ4HC, false, 10, 1},
      {"zstd+sh:100:64", true, Codec::Zstd, true, 100, 64},
      {"zstd:100:8:extra", true, Codec::Zstd, false, 100, 8},
      {"zstd:100:0", false, Codec::None, false, 0, 0},
      {"zstd:100:65", false, Codec::None, false, 0, 0},
      {"gzip:100", false, Codec::None, false, 0, 0},
      {"+sh:100", false, Codec::None, false, 0, 0},
      {"ZLIB:100", false, Codec::None, false, 0, 0},
      {"zlib", false, Codec::None, false, 0, 0},
      {"zlib:", false, Codec::None, false, 0, 0},
      {"zlib:-1", false, Codec::None, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    BlockRef ref;
    ASSERT_EQ(parseCompression(spanOf(c.text), ref), c.ok);
    // After a refusal only the return value is checked, so the zeros in those rows are
    // placeholders.
    if (!c.ok) continue;
    EXPECT_EQ(ref.codec, c.codec);
    EXPECT_EQ(ref.byteShuffle, c.shuffle);
    EXPECT_EQ(ref.uncompressedSize, c.size);
    EXPECT_EQ(ref.itemSize, c.item);
  }
}

// Pieces are "compressed,uncompressed" pairs joined by colons, and the order of the two numbers
// matters to whoever cuts up the block.
TEST(Subblocks, ParsesPieces) {
  std::vector<Subblock> out;
  ASSERT_TRUE(parseSubblocks(spanOf("100,200:300,400"), out));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].compressedSize, 100u);
  EXPECT_EQ(out[0].uncompressedSize, 200u);
  EXPECT_EQ(out[1].compressedSize, 300u);
  EXPECT_EQ(out[1].uncompressedSize, 400u);

  // An empty list, an empty piece at either end, a zero size and a pair without exactly two
  // numbers are all refused.
  const char* bad[] = {"",      "100,200:", "100:200", ":100,200", "0,200",
                       "100,0", "100,",     ",200",    "1,2,3",    "a,b"};
  for (const char* s : bad) {
    SCOPED_TRACE(s);
    // Three stale entries go in before each call. The last check then expects a single piece, so a
    // successful parse has to replace the contents of `out` and not append to them.
    out.assign(3, Subblock{});
    EXPECT_FALSE(parseSubblocks(spanOf(s), out));
  }
  EXPECT_TRUE(parseSubblocks(spanOf("5,5"), out));
  EXPECT_EQ(out.size(), 1u);
}

// The limit on pieces from both sides. The text starts with one piece, the loop adds 65535 more to
// reach 65536, and one further piece must be refused.
TEST(Subblocks, AcceptsUpTo65536Pieces) {
  std::string text = "1,1";
  for (int i = 1; i < 65536; ++i) text += ":1,1";
  std::vector<Subblock> out;
  EXPECT_TRUE(parseSubblocks(Span(text.data(), text.size()), out));
  EXPECT_EQ(out.size(), 65536u);
  text += ":1,1";
  EXPECT_FALSE(parseSubblocks(Span(text.data(), text.size()), out));
}

TEST(XisfHeader, KeepsEverySubblockOfABlock) {
  XisfWriter w;
  w.image(40, 30, 1).sky().codec("zstd", true).subblocks(7);
  ImageDesc d;
  ASSERT_EQ(readFile(w.bytes(), d), Status::Ok);
  EXPECT_EQ(d.image.codec, Codec::Zstd);
  ASSERT_EQ(d.image.subblocks.size(), 7u);
  uint64_t compressed = 0, uncompressed = 0;
  for (const Subblock& s : d.image.subblocks) {
    compressed += s.compressedSize;
    uncompressed += s.uncompressedSize;
  }
  // The compressed pieces must fill the stored block without gaps, and the uncompressed ones must
  // add up to the pixels: 40 * 30 * 2 = 2400 bytes. A decoder walking the pieces relies on both
  // sums.
  EXPECT_EQ(compressed, d.image.size);
  EXPECT_EQ(uncompressed, 40u * 30 * 2);
}

// Checks which child elements are kept and how their text is cleaned. Entries without a name or id
// are dropped, and so is a keyword nested in a Group, since only direct children of the Image
// count.
TEST(XisfHeader, ReadsKeywordsAndProperties) {
  XisfWriter w;
  XisfImage& img = w.image(2, 2, 1).sky();
  img.keyword("", "dropped: no name", "").keyword("FILTER", "'Ha &lt;7nm&gt;'", "");
  img.property("A", "String", "  text  ", true);
  img.property("B", "Int32", "1");
  img.property("", "String", "dropped: no id");
  img.property("Empty", "String", "", true);
  // The comment splits the content into two runs of text. The later run replaces the earlier one
  // and is trimmed, so the value is "last" and not "first  last".
  img.child("<Property id=\"Runs\" type=\"String\">first<!-- c -->  last  </Property>");
  // Markup characters in a CDATA section are plain text, so "<" survives, but the blank around the
  // content is still trimmed.
  img.child("<Property id=\"Cdata\" type=\"String\"><![CDATA[ a<b ]]></Property>");
  img.child("<Group><FITSKeyword name=\"DEEP\" value=\"1\" comment=\"\"/></Group>");
  img.child("<Property id=\"Ent\" type=\"String\">&#x263A; &amp;</Property>");
  ImageDesc d;
  ASSERT_EQ(readFile(w.bytes(), d), Status::Ok);
  ASSERT_EQ(d.keywords.size(), 1u);
  EXPECT_EQ(d.keywords[0].value, "'Ha &lt;7nm&gt;'");  // decoded once: the file held &amp;lt;
  struct Want {
    const char* id;
    const char* value;
  };
  // The entries stand in document order, with the property that has no id left out. The character
  // reference 263A comes back as the three UTF-8 bytes E2 98 BA.
  const Want want[] = {{"A", "text"},    {"B", "1"},       {"Empty", ""},
                       {"Runs", "last"}, {"Cdata", "a<b"}, {"Ent", "\xE2\x98\xBA &"}};
  ASSERT_EQ(d.properties.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].id);
    EXPECT_EQ(d.properties[i].id, want[i].id);
    EXPECT_EQ(d.properties[i].value, want[i].value);
  }
  EXPECT_EQ(d.properties[1].type, "Int32");
}

// "<1" can't start a tag, so the parser stops there. The text before it is kept as the value and
// the read still succeeds, because the image itself was already described.
TEST(XisfHeader, PropertyContentEndsAtBrokenMarkup) {
  const std::string xml =
      doc(imageTag("geometry=\"1:1:1\" sampleFormat=\"UInt8\" location=\"inline\"", false) +
          "<Property id=\"Observation:Object:Name\" type=\"String\">M31<1</Property></Image>");
  ImageDesc d;
  ASSERT_EQ(readFile(rawXisf(xml), d), Status::Ok);
  ASSERT_EQ(d.properties.size(), 1u);
  EXPECT_EQ(d.properties[0].value, "M31");
}

// Limits on what a header may make the reader store. Going over them shortens the result but does
// not fail the read.
TEST(XisfHeader, BoundsKeywordsAndText) {
  {
    XisfWriter w;
    XisfImage& img = w.image(1, 1, 1).sky();
    // One keyword more than the 512 that are kept, numbered from 0, so the last one stored is
    // K511. The property after them is still read, since this limit is for keywords alone.
    for (int i = 0; i < 513; ++i) img.keyword("K" + std::to_string(i), "1", "");
    img.property("P", "String", "kept");
    ImageDesc d;
    ASSERT_EQ(readFile(w.bytes(), d), Status::Ok);
    ASSERT_EQ(d.keywords.size(), 512u);
    EXPECT_EQ(d.keywords.back().name, "K511");
    EXPECT_EQ(d.properties.size(), 1u);
  }
  {
    // 70 values of 4000 bytes are more than the 262144 the header may keep.
    XisfWriter w;
    XisfImage& img = w.image(1, 1, 1).sky();
    // Names count towards the budget too. The first ten keywords take 4002 bytes each and later
    // ones 4003, so 65 of them use 40020 + 55 * 4003 = 260185 bytes. The remaining 1959 go to K65:
    // 3 for its name and 1956 for its cut value.
    for (int i = 0; i < 70; ++i) img.keyword("K" + std::to_string(i), std::string(4000, 'v'), "");
    img.property("After", "String", "never read");
    ImageDesc d;
    ASSERT_EQ(readFile(w.bytes(), d), Status::Ok);
    size_t total = 0;
    for (const Keyword& k : d.keywords) total += k.name.size() + k.value.size() + k.comment.size();
    EXPECT_EQ(total, 262144u);
    ASSERT_FALSE(d.keywords.empty());
    EXPECT_LT(d.keywords.back().value.size(), 4000u);  // the keyword that met the limit was cut
    EXPECT_LT(d.keywords.size(), 70u);
    // Once the text budget is used up, later children add nothing, in contrast to the keyword
    // limit above.
    EXPECT_TRUE(d.properties.empty());
  }
  {
    // A value longer than the 4096-byte decode buffer is cut to 4095 bytes.
    XisfWriter w;
    w.image(1, 1, 1).sky().keyword("LONG", std::string(5000, 'x'), "");
    ImageDesc d;
    ASSERT_EQ(readFile(w.bytes(), d), Status::Ok);
    ASSERT_EQ(d.keywords.size(), 1u);
    EXPECT_EQ(d.keywords[0].value.size(), 4095u);
  }
}

// A thumbnail is optional, so a bad one is dropped and the header still reads as Ok. It must be
// UInt8 or UInt16 here, at most 1024 on a side, and its bytes must be there in the right number.
TEST(XisfHeader, KeepsOnlyUsableThumbnails) {
  auto thumb = [](uint64_t w, uint64_t h, const char* fmt) {
    return XisfImage().geometry(w, h, 1).format(fmt);
  };
  XisfImage noData = thumb(8, 8, "UInt8");
  noData.locationText = "embedded";  // bytes go to an unused attachment; no Data element
  struct Case {
    const char* what;
    std::vector<XisfImage> thumbs;
    bool want;
    uint64_t width;
  };
  const Case cases[] = {
      {"1024 x 1024 UInt16", {thumb(1024, 1024, "UInt16")}, true, 1024},
      {"2048 x 16", {thumb(2048, 16, "UInt8")}, false, 0},
      {"16 x 1025", {thumb(16, 1025, "UInt8")}, false, 0},
      {"Float32", {thumb(8, 8, "Float32")}, false, 0},
      {"a later one replaces", {thumb(8, 8, "UInt8"), thumb(9, 9, "UInt8")}, true, 9},
      {"a later bad one leaves the earlier",
       {thumb(8, 8, "UInt8"), thumb(2048, 9, "UInt8")},
       true,
       8},
      {"embedded", {thumb(8, 8, "UInt8").embedded()}, true, 8},
      {"embedded, zlib on the Data element",
       {thumb(8, 8, "UInt8").codec("zlib").embedded()},
       true,
       8},
      {"embedded with undecodable text", {thumb(8, 8, "UInt8").embedded("base32")}, false, 0},
      {"embedded, too few bytes",
       {thumb(8, 8, "UInt8").pixels(std::vector<uint8_t>(63, 1)).embedded()},
       false,
       0},
      {"embedded without a Data element", {noData}, false, 0},
      {"attachment shorter than its pixels",
       {thumb(8, 8, "UInt8").pixels(std::vector<uint8_t>(63, 1))},
       false,
       0},
      {"compressed size not the pixel size",
       {thumb(8, 8, "UInt8").codec("lz4").pixels(std::vector<uint8_t>(65, 1))},
       false,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    XisfWriter w;
    XisfImage& img = w.image(32, 32, 1).sky();
    for (const XisfImage& t : c.thumbs) img.thumbnail(t);
    ImageDesc d;
    ASSERT_EQ(readFile(w.bytes(), d), Status::Ok);
    EXPECT_EQ(d.hasThumbnail, c.want);
    // A dropped thumbnail must leave a width of 0, not the values of the refused element.
    EXPECT_EQ(d.thumbnail.width, c.width);
    if (c.want && d.thumbnail.location == Location::Embedded) {
      const size_t bytes = d.thumbnail.width * d.thumbnail.height;
      const std::vector<uint8_t>& data = d.thumbnail.data;
      // The reader undoes the text encoding but not the compression, so a zlib thumbnail has to be
      // unpacked before it is compared with 64 zero bytes.
      EXPECT_EQ(d.thumbnail.codec == Codec::None ? data : inflate(data, bytes),
                std::vector<uint8_t>(bytes, 0));
    }
  }

  // A thumbnail whose attachment lies past the end is dropped; the header still reads.
  XisfWriter w;
  w.image(32, 32, 1).sky().thumbnail(thumb(8, 8, "UInt8"));
  std::vector<uint8_t> file = w.bytes();
  // Takes the last byte off the file, which cuts the thumbnail's attachment but leaves the main
  // image whole.
  file.resize(file.size() - 1);
  ImageDesc d;
  // A stale width that must be cleared even though no thumbnail takes its place.
  d.thumbnail.width = 77;
  ASSERT_EQ(readFile(file, d), Status::Ok);
  EXPECT_FALSE(d.hasThumbnail);
  EXPECT_EQ(d.thumbnail.width, 0u);
  EXPECT_EQ(d.thumbnail.location, Location::Unset);

  // A header that breaks inside an attachment Thumbnail element still declares it.
  const std::string broken =
      "<xisf><Image geometry=\"32:32:1\" sampleFormat=\"UInt8\" location=\"attachment:4112:1024\">"
      "<Thumbnail geometry=\"8:8:1\" sampleFormat=\"UInt8\" location=\"attachment:5136:64\">";
  ASSERT_EQ(readFile(rawXisf(broken, std::vector<uint8_t>(1088)), d), Status::Ok);
  EXPECT_TRUE(d.hasThumbnail);
  EXPECT_EQ(d.thumbnail.position, 5136u);
  EXPECT_EQ(d.thumbnail.width, 8u);
}

// Pixels carried in the XML come out the same whichever text encoding is used and whether the
// compression attribute sits on the Image or the Data element.
TEST(XisfHeader, DecodesHeaderCarriedPixels) {
  const std::vector<uint16_t> samples = test::skyU16(5, 3, 2, 9);
  const std::vector<uint8_t> raw = test::u16Bytes(samples);
  struct Case {
    const char* what;
    XisfImage image;
    Location where;
    bool compressed;
  };
  const Case cases[] = {
      {"embedded base64", XisfImage().embedded("base64"), Location::Embedded, false},
      {"embedded hex", XisfImage().embedded("hex"), Location::Embedded, false},
      {"inline base64", XisfImage().inlined(), Location::Inline, false},
      {"embedded, zlib on the Data element", XisfImage().codec("zlib").embedded("base64", true),
       Location::Embedded, true},
      {"embedded, zlib on the Image element", XisfImage().codec("zlib").embedded("hex", false),
       Location::Embedded, true},
      {"inline, zlib", XisfImage().codec("zlib").inlined(), Location::Inline, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    XisfWriter w;
    // The assignment replaces the whole image that `w.image` set up, geometry included. That is
    // why geometry and pixels are set again on the next line, through a reference to the writer's
    // own image.
    XisfImage& img = w.image(5, 3, 2) = c.image;
    // The keyword shows that reading goes on with the next child after the pixel text.
    img.geometry(5, 3, 2).pixels(raw).keyword("AFTER", "1");
    const std::vector<uint8_t> file = w.bytes();
    ImageDesc d;
    ASSERT_EQ(readFile(file, d), Status::Ok);
    EXPECT_EQ(d.image.location, c.where);
    EXPECT_EQ(d.keywords.size(), 1u);
    if (c.compressed) {
      EXPECT_EQ(d.image.codec, Codec::Zlib);
      EXPECT_EQ(d.image.uncompressedSize, raw.size());
      // `data` holds the stored bytes, still compressed, so the test unpacks them itself. The
      // samples take 5 * 3 * 2 * 2 = 60 bytes.
      EXPECT_EQ(inflate(d.image.data, raw.size()), raw);
    } else {
      EXPECT_EQ(d.image.codec, Codec::None);
      EXPECT_EQ(d.image.data, raw);
    }
  }
}

// Separates two kinds of damage. Text that can't be decoded leaves the block without bytes and the
// status stays Ok, while text that decodes to the wrong size is Malformed.
TEST(XisfHeader, HandlesDamagedHeaderCarriedPixels) {
  // 2 * 2 samples of one byte, so each complete case needs 4 bytes.
  const std::string g = "geometry=\"2:2:1\" sampleFormat=\"UInt8\" location=\"embedded\"";
  struct Case {
    const char* what;
    std::string body;
    Status want;
    size_t dataBytes;
    Codec codec;
  };
  const Case cases[] = {
      {"four bytes", "<Data encoding=\"base64\">AQID BA==</Data>", Status::Ok, 4, Codec::None},
      {"default encoding", "<Data>AQIDBA==</Data>", Status::Ok, 4, Codec::None},
      {"split by a comment", "<Data encoding=\"hex\">0102<!-- x -->0304</Data>", Status::Ok, 4,
       Codec::None},
      {"second Data ignored",
       "<Data encoding=\"hex\">01020304</Data><Data encoding=\"hex\">05</Data>", Status::Ok, 4,
       Codec::None},
      {"bad base64 digit", "<Data encoding=\"base64\">AQ*DBA==</Data>", Status::Ok, 0, Codec::None},
      {"text after padding", "<Data encoding=\"base64\">AQ==AQID</Data>", Status::Ok, 0,
       Codec::None},
      {"odd hex digits", "<Data encoding=\"hex\">0102030</Data>", Status::Ok, 0, Codec::None},
      {"unknown encoding", "<Data encoding=\"base85\">AQIDBA==</Data>", Status::Ok, 0, Codec::None},
      {"bad compression on Data", "<Data encoding=\"hex\" compression=\"brotli:4\">01020304</Data>",
       Status::Ok, 0, Codec::None},
      {"empty Data", "<Data encoding=\"hex\"/>", Status::Ok, 0, Codec::None},
      {"fewer bytes than pixels", "<Data encoding=\"hex\">010203</Data>", Status::Malformed, 3,
       Codec::None},
      {"compressed size not the pixel size",
       "<Data encoding=\"hex\" compression=\"zlib:5\">0102</Data>", Status::Malformed, 2,
       Codec::Zlib},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ImageDesc d;
    EXPECT_EQ(readFile(rawXisf(doc(imageTag(g, false) + c.body + "</Image>")), d), c.want);
    EXPECT_EQ(d.image.data.size(), c.dataBytes);
    EXPECT_EQ(d.image.codec, c.codec);
  }
  // A Data element that the header's end cuts off gives the block no bytes.
  ImageDesc d;
  EXPECT_EQ(
      readFile(rawXisf("<xisf>" + imageTag(g, false) + "<Data encoding=\"hex\">01020304", {}, 0),
               d),
      Status::Ok);
  EXPECT_TRUE(d.image.data.empty());
}

// The value is matched with its exact case: "normal" is refused, and the flag then stays at its
// planar default.
TEST(XisfHeader, ReadsPixelStorage) {
  struct Case {
    const char* storage;
    Status want;
    bool interleaved;
  };
  const Case cases[] = {{"", Status::Ok, false},
                        {"Planar", Status::Ok, false},
                        {"Normal", Status::Ok, true},
                        {"normal", Status::Unsupported, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.storage);
    XisfWriter w;
    w.image(4, 4, 3).pixelStorage(c.storage).sky();
    ImageDesc d;
    ASSERT_EQ(readFile(w.bytes(), d), c.want);
    EXPECT_EQ(d.image.interleaved, c.interleaved);
  }
}

// The pattern is decoded first and then put in upper case. Sizes are read leniently, and a filter
// array never makes the header fail in these cases.
TEST(XisfHeader, ReadsColorFilterArray) {
  struct Case {
    std::string element;
    const char* pattern;
    uint32_t width, height;
  };
  const Case cases[] = {
      {"<ColorFilterArray pattern=\"gRbG\" width=\"2\" height=\"2\"/>", "GRBG", 2, 2},
      {"<ColorFilterArray pattern=\"RGGB\" width=\"x\" height=\" 2 \"/>", "RGGB", 0, 2},
      {"<ColorFilterArray pattern=\"a&amp;z\xC3\xA9\" width=\"6\" height=\"6\"/>", "A&Z\xC3\xA9", 6,
       6},
      {"<ColorFilterArray width=\"2\" height=\"2\"/>", "", 2, 2},
      {"<Thumbnail><ColorFilterArray pattern=\"RGGB\"/></Thumbnail>", "", 0,
       0},  // not a direct child
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.element);
    XisfWriter w;
    w.image(4, 4, 1).sky().child(c.element);
    ImageDesc d;
    ASSERT_EQ(readFile(w.bytes(), d), Status::Ok);
    EXPECT_EQ(d.cfaPattern, c.pattern);
    EXPECT_EQ(d.cfaWidth, c.width);
    EXPECT_EQ(d.cfaHeight, c.height);
  }
}

// The second image wins on pixel bytes, 8 x 8 against 2 x 2, so the keyword and filter pattern of
// the first must not leak into the result.
TEST(XisfHeader, ReadsOnlyChosenImageChildren) {
  XisfWriter w;
  w.image(2, 2, 1).sky().keyword("FIRST", "1").cfa("BGGR");
  w.image(8, 8, 1).sky().keyword("SECOND", "2");
  ImageDesc d;
  ASSERT_EQ(readFile(w.bytes(), d), Status::Ok);
  EXPECT_EQ(d.image.width, 8u);
  ASSERT_EQ(d.keywords.size(), 1u);
  EXPECT_EQ(d.keywords[0].name, "SECOND");
  EXPECT_TRUE(d.cfaPattern.empty());

  // An empty-element Image has no children to read.
  const std::string xml =
      doc(imageTag("geometry=\"1:1:1\" sampleFormat=\"UInt8\" location=\"inline\"") +
          "<FITSKeyword name=\"SIBLING\" value=\"1\" comment=\"\"/>");
  ASSERT_EQ(readFile(rawXisf(xml), d), Status::Ok);
  EXPECT_TRUE(d.keywords.empty());
}

// Opening a header must stay cheap for huge files, so the pixels and the thumbnail attachment are
// left alone.
TEST(XisfHeader, NeverReadsPixelData) {
  XisfWriter w;
  w.image(64, 64, 1)
      .sky()
      .keyword("OBJECT", "'x'")
      .thumbnail(XisfImage().geometry(8, 8, 1).format("UInt8"));
  const std::vector<uint8_t> file = w.bytes();
  MemoryReader inner(file.data(), file.size());
  test::CountingReader r(inner);
  ImageDesc d;
  ASSERT_EQ(readXisfHeader(r, d, -1), Status::Ok);
  // The 16 preamble bytes plus the header are the furthest a read may reach. Two reads are enough:
  // one for the preamble, which gives the length, and one for the XML.
  EXPECT_LE(r.highestEnd, 16 + d.headerBytes);
  EXPECT_LE(r.reads.size(), 2u);
}

// Every cut of the header, in a block of exactly that size, ends in a status; the parser
// never reads past the header bytes it was given.
TEST(XisfHeader, SurvivesEveryCutOfTheHeader) {
  // The two images bring in many parser paths: entities, a compressed thumbnail in a Data element,
  // a filter pattern and shuffled hex data. Each cut then lands inside one of them.
  XisfWriter w;
  XisfImage& img = w.image(16, 8, 1)
                       .sky()
                       .keyword("OBJECT", "'M 42'")
                       .property("A", "String", "x &amp; y", true);
  img.thumbnail(XisfImage().geometry(4, 4, 1).format("UInt8").codec("zlib").embedded()).cfa("RGGB");
  w.image(4, 4, 1).sky().codec("lz4", true).embedded("hex");
  const std::vector<uint8_t> file = w.bytes();
  const uint32_t headerLen = uint32_t{file[8]} | uint32_t{file[9]} << 8 | uint32_t{file[10]} << 16;
  for (uint32_t cut = 1; cut <= headerLen; ++cut) {
    SCOPED_TRACE(cut);
    // The preamble states the cut length, so the header counts as complete and the XML parser
    // itself has to cope with the sudden end.
    std::vector<uint8_t> f = XisfWriter::preamble(cut);
    f.insert(f.end(), file.begin() + 16, file.begin() + 16 + cut);
    // A heap block of exactly this size lets a memory checker catch a read even one byte past the
    // end. A vector may own spare capacity that would hide it.
    auto block = std::make_unique<uint8_t[]>(f.size());
    std::memcpy(block.get(), f.data(), f.size());
    MemoryReader r(block.get(), f.size());
    ImageDesc d;
    const Status s = readXisfHeader(r, d, -1);
    // Truncated is a proper result too: the file stops with its header, so the attachment of the
    // first image lies past the end.
    EXPECT_TRUE(s == Status::Ok || s == Status::Malformed || s == Status::Unsupported ||
                s == Status::Truncated)
        << statusText(s);
    if (s == Status::Ok) {
      // Ok must come with a usable image, not with an empty description.
      EXPECT_GT(d.image.width, 0u);
    }
  }
  // And the whole file cut at every length before the header ends.
  for (size_t len = 0; len < 16 + headerLen; ++len) {
    // The extra byte avoids an empty allocation at length 0. The reader is told `len` and so must
    // not touch it.
    auto block = std::make_unique<uint8_t[]>(len + 1);
    std::memcpy(block.get(), file.data(), len);
    MemoryReader r(block.get(), len);
    ImageDesc d;
    const Status s = readXisfHeader(r, d, -1);
    // Here the preamble still promises the full header. Below 16 bytes there is no preamble to
    // recognise, and from 16 on the promised length exceeds what is left, which is found before
    // any XML is parsed.
    EXPECT_EQ(s, len < 16 ? Status::NotRecognized : Status::Truncated) << len;
  }
}

}  // namespace
}  // namespace sv
