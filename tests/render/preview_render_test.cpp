/*
 * Checks that renderPreview draws an embedded thumbnail and then the full image, and what its
 * result holds when a step fails or is cancelled. Small builders make FITS and XISF files in
 * memory, and describe finds their pixel blocks, so that a test can damage exact bytes or act at
 * an exact offset. Reader wrappers around the file then record reads, raise the cancel flag or
 * refuse to read on. The later tests write text listings to a temporary folder, load them and
 * compare the header lines. Those loaders return 1 for a loaded file and 0 for one of another
 * kind, and the sequence loader returns -1 for a damaged one.
 */
#include "render/preview_render.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "core/image/image_desc.h"
#include "core/open/open_image.h"
#include "render/preferences.h"
#include "tests/support/counting_reader.h"
#include "tests/support/fits_writer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xisf_writer.h"

namespace sv::mac {
namespace {

using test::CountingReader;
using test::FitsWriter;
using test::TempDir;
using test::XisfImage;
using test::XisfWriter;

// A 16-bit FITS sky with a target name and a short exposure.
std::vector<uint8_t> fitsSky(uint64_t width, uint64_t height) {
  FitsWriter w;
  // FITS stores 16-bit samples as signed, and BZERO shifts them back on reading: a stored -31768
  // stands for 1000.
  w.primary(16, {width, height})
      .card("BZERO", 32768)
      .str("OBJECT", "M 31")
      .cardDouble("EXPTIME", 0.005)
      .end();
  return w.unsigned16(test::skyU16(width, height, 1, 3)).bytes();
}

// An 8-bit gradient the size of an embedded thumbnail.
std::vector<uint8_t> gradient(uint64_t width, uint64_t height) {
  std::vector<uint8_t> px(width * height);
  // The mask wraps the sum at 256, so x = 36, y = 2 gives 252 + 6 = 258, stored as 2.
  for (uint64_t y = 0; y < height; ++y)
    for (uint64_t x = 0; x < width; ++x)
      px[y * width + x] = static_cast<uint8_t>((x * 7 + y * 3) & 0xFF);
  return px;
}

// A 1600 x 1200 XISF sky with a 200 x 150 thumbnail; compressed main image when zlib is set.
std::vector<uint8_t> xisfWithThumbnail(bool zlib) {
  XisfWriter w;
  XisfImage& image =
      w.image(1600, 1200).sky(5).property("Observation:Object:Name", "String", "NGC 7000");
  // Only the main image gets the codec. The thumbnail stays uncompressed, so a test can ruin one
  // block and still expect the other to decode.
  if (zlib) image.codec("zlib");
  image.thumbnail(XisfImage().geometry(200, 150, 1).format("UInt8").pixels(gradient(200, 150)));
  return w.bytes();
}

// Gives tests the byte ranges of the main image and the thumbnail. It opens the file with a reader
// of its own, so these header reads don't show up in a test's wrapped reader. It must run before a
// test damages the file.
ImageDesc describe(const std::vector<uint8_t>& file) {
  MemoryReader r(file.data(), file.size());
  ImageDesc desc;
  EXPECT_EQ(openImage(r, desc, -1), Status::Ok);
  return desc;
}

// Tells whether a recorded read shares a byte with the half-open range from begin to end. For 100
// to 200, a read of 50 bytes at 60 counts, but one of 40 bytes at 60 ends just short, and one at
// 200 starts too late.
bool readsWithin(const CountingReader& r, uint64_t begin, uint64_t end) {
  for (const auto& [offset, len] : r.reads)
    if (offset < end && offset + len > begin) return true;
  return false;
}

// Sets a flag once a read reaches a chosen offset: cancels between the two passes.
class FlagAtOffsetReader final : public Reader {
 public:
  // Both the inner reader and the flag are held by reference and must outlive this object.
  FlagAtOffsetReader(Reader& inner, uint64_t offset, std::atomic<bool>& flag)
      : inner_(inner), offset_(offset), flag_(flag) {}
  uint64_t size() const override { return inner_.size(); }
  bool read(uint64_t offset, void* dst, size_t len) override {
    // Fires only for a read that covers the chosen byte: for offset 5000, 100 bytes at 4950 set
    // the flag and 100 bytes at 4900 don't. The read itself still goes through, so the renderer
    // gets good data and notices the cancellation only when it next looks at the flag.
    if (offset <= offset_ && offset + len > offset_) flag_.store(true);
    return inner_.read(offset, dst, len);
  }

 private:
  Reader& inner_;
  uint64_t offset_;
  std::atomic<bool>& flag_;
};

TEST(RenderPreview, FitsGetsTheFullPassAtPreviewSize) {
  const std::vector<uint8_t> file = fitsSky(2000, 1000);
  MemoryReader r(file.data(), file.size());
  PreviewResult out;
  ASSERT_TRUE(renderPreview(r, nullptr, out, nullptr));
  EXPECT_EQ(out.status, Status::Ok);
  // The longer side comes down to 1400, a factor of 0.7, which takes the height from 1000 to 700.
  // The metadata keeps the size of the frame in the file.
  EXPECT_EQ(out.width, 1400u);
  EXPECT_EQ(out.height, 700u);
  ASSERT_NE(out.image, nullptr);
  EXPECT_EQ(CGImageGetWidth(out.image), 1400u);
  EXPECT_EQ(CGImageGetHeight(out.image), 700u);
  EXPECT_EQ(out.metadata.object.value, "M 31");
  EXPECT_EQ(out.metadata.width, 2000u);
}

TEST(RenderPreview, XisfWithThumbnailReadsThumbnailThenMainImage) {
  const std::vector<uint8_t> file = xisfWithThumbnail(false);
  const ImageDesc desc = describe(file);
  ASSERT_TRUE(desc.hasThumbnail);
  MemoryReader inner(file.data(), file.size());
  CountingReader r(inner);
  PreviewResult out;
  ASSERT_TRUE(renderPreview(r, nullptr, out, nullptr));
  EXPECT_TRUE(
      readsWithin(r, desc.thumbnail.position, desc.thumbnail.position + desc.thumbnail.size));
  EXPECT_TRUE(readsWithin(r, desc.image.position, desc.image.position + desc.image.size));
  // The full pass wins when it succeeds.
  EXPECT_EQ(out.width, 1400u);
  // 1600 x 1200 scaled by 0.875. The thumbnail has the same 4:3 shape, so it is the size, not the
  // proportions, that tells which pass made the picture.
  EXPECT_EQ(out.height, 1050u);
}

TEST(RenderPreview, FailedFullPassFallsBackToThumbnailAtItsOwnSize) {
  std::vector<uint8_t> file = xisfWithThumbnail(true);
  // The positions are taken while the file is whole. The damage then stays inside the pixel block,
  // so the header still opens and still names the object.
  const ImageDesc desc = describe(file);
  ASSERT_TRUE(desc.hasThumbnail);
  // Damage the compressed main image so its decompression fails.
  std::memset(file.data() + desc.image.position, 0x5A, desc.image.size);
  MemoryReader r(file.data(), file.size());
  PreviewResult out;
  ASSERT_TRUE(renderPreview(r, nullptr, out, nullptr));
  EXPECT_EQ(out.status, Status::Ok);
  // A thumbnail used as the fallback keeps its 200 x 150 and isn't enlarged to the preview size.
  EXPECT_EQ(out.width, 200u);
  EXPECT_EQ(out.height, 150u);
  EXPECT_EQ(out.metadata.object.value, "NGC 7000");
}

TEST(RenderPreview, FailedFullPassWithoutThumbnailIsMalformedWithDetails) {
  XisfWriter w;
  w.image(600, 400).sky().codec("zlib").property("Observation:Object:Name", "String", "M 8");
  std::vector<uint8_t> file = w.bytes();
  const ImageDesc desc = describe(file);
  // The low four bits of a zlib stream's first byte name the method, which must be 8. 0x5A gives
  // 10, so decompression fails at once.
  std::memset(file.data() + desc.image.position, 0x5A, desc.image.size);
  MemoryReader r(file.data(), file.size());
  PreviewResult out;
  EXPECT_FALSE(renderPreview(r, nullptr, out, nullptr));
  EXPECT_EQ(out.status, Status::Malformed);
  EXPECT_EQ(out.image, nullptr);
  // The details come from the header, so they are there even when no picture can be made.
  EXPECT_EQ(out.metadata.object.value, "M 8");
}

// Reads reaching past a chosen offset fail, as on a disk that breaks inside the pixels.
class FailPastOffsetReader final : public Reader {
 public:
  FailPastOffsetReader(Reader& inner, uint64_t offset) : inner_(inner), offset_(offset) {}
  uint64_t size() const override { return inner_.size(); }
  bool read(uint64_t offset, void* dst, size_t len) override {
    // A read may end exactly at the limit: with 1000, 100 bytes at 900 pass and 101 bytes fail. A
    // refused read never reaches the inner reader, so dst is left alone. size() still reports the
    // whole file, which makes this a read failure and not a short file.
    return offset + len <= offset_ && inner_.read(offset, dst, len);
  }

 private:
  Reader& inner_;
  uint64_t offset_;
};

TEST(RenderPreview, FailedFullPassWithoutThumbnailGivesTheStatusThatHappened) {
  const std::vector<uint8_t> file = fitsSky(600, 400);
  const ImageDesc desc = describe(file);
  MemoryReader inner(file.data(), file.size());
  std::atomic<bool> cancel{false};
  // One byte past the start of the pixels: header reads that end there pass, while a whole row of
  // 600 two-byte samples can't be read.
  FailPastOffsetReader failing(inner, desc.image.position + 1);
  FlagAtOffsetReader cancelling(inner, desc.image.position, cancel);
  struct Case {
    const char* what;
    Reader* reader;
    Status want;
  };
  // The order matters, because both cases share one flag that is never cleared. The failing reader
  // runs first, while the flag is still false. After the second case has set it, a render would
  // end as Canceled and not as ReadError.
  const Case cases[] = {
      {"the pixel rows cannot be read", &failing, Status::ReadError},
      {"cancelled at the first pixel row", &cancelling, Status::Canceled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PreviewResult out;
    EXPECT_FALSE(renderPreview(*c.reader, &cancel, out, nullptr));
    EXPECT_EQ(out.status, c.want);
    EXPECT_EQ(out.image, nullptr);
    EXPECT_EQ(out.metadata.object.value, "M 31");
  }
}

TEST(RenderPreview, FlagSetBeforeTheFullPassCancels) {
  const std::vector<uint8_t> file = fitsSky(600, 400);
  MemoryReader r(file.data(), file.size());
  std::atomic<bool> cancel{true};
  PreviewResult out;
  EXPECT_FALSE(renderPreview(r, &cancel, out, nullptr));
  EXPECT_EQ(out.status, Status::Canceled);
  EXPECT_EQ(out.image, nullptr);
  // No picture was made, so the size stays 0 although the header's details are filled in.
  EXPECT_EQ(out.width, 0u);
  EXPECT_TRUE(out.metadata.object.has);  // the header was read before the flag was seen
}

TEST(RenderPreview, FlagSetAfterTheQuickPassKeepsTheThumbnail) {
  // The main image is left intact, so an uncancelled render would give 1400 x 1050. Getting 200 x
  // 150 therefore shows that the flag stopped the full pass.
  const std::vector<uint8_t> file = xisfWithThumbnail(false);
  const ImageDesc desc = describe(file);
  MemoryReader inner(file.data(), file.size());
  std::atomic<bool> cancel{false};
  // The last thumbnail row is the quick pass's last read.
  FlagAtOffsetReader r(inner, desc.thumbnail.position + desc.thumbnail.size - 1, cancel);
  PreviewResult out;
  // Cancelling still counts as success here, because the thumbnail was already drawn. The FITS
  // file above has none, and there the same flag gives false.
  ASSERT_TRUE(renderPreview(r, &cancel, out, nullptr));
  EXPECT_EQ(out.width, 200u);
  EXPECT_EQ(out.height, 150u);
}

TEST(RenderPreview, NotAnImageGivesItsStatusAndNoDetails) {
  const std::string text = "just some notes, nothing astronomical in here at all\n";
  MemoryReader r(text.data(), text.size());
  PreviewResult out;
  // Planted to show that renderPreview clears what an earlier call left in the result, even when
  // it doesn't recognise the file.
  out.metadata.object.set("left over");
  EXPECT_FALSE(renderPreview(r, nullptr, out, nullptr));
  EXPECT_EQ(out.status, Status::NotRecognized);
  EXPECT_FALSE(out.metadata.object.has);
  EXPECT_EQ(out.metadata.width, 0u);
  EXPECT_TRUE(out.metadata.container.empty());
}

TEST(RenderPreview, UnopenablePathIsAReadError) {
  PreviewResult out;
  EXPECT_FALSE(renderPreviewFromFile(nullptr, nullptr, out, nullptr));
  EXPECT_EQ(out.status, Status::ReadError);
  EXPECT_FALSE(renderPreviewFromFile("/nonexistent/skyvane/frame.fits", nullptr, out, nullptr));
  EXPECT_EQ(out.status, Status::ReadError);
}

TEST(RenderPreview, FromFileAppliesPreferences) {
  TempDir dir;
  const std::vector<uint8_t> file = fitsSky(400, 300);
  const std::string path = dir.write("frame.fits", std::string(file.begin(), file.end()));
  Preferences linear;
  linear.autoStretch = false;
  PreviewResult stretched, plain;
  ASSERT_TRUE(renderPreviewFromFile(path.c_str(), nullptr, stretched, nullptr));
  ASSERT_TRUE(renderPreviewFromFile(path.c_str(), nullptr, plain, &linear));
  // A linear sky near 1000 of 65535 is almost black unstretched, and lifted by the stretch.
  auto meanByte = [](CGImageRef image) {
    // A Copy function hands over ownership, so the data must be released below. The provider from
    // the Get call is only borrowed and must not be.
    CFDataRef data = CGDataProviderCopyData(CGImageGetDataProvider(image));
    double sum = 0;
    for (size_t i = 0; i < CFDataGetLength(data); ++i) sum += CFDataGetBytePtr(data)[i];
    const double mean = sum / double(CFDataGetLength(data));
    CFDataRelease(data);
    return mean;
  };
  // 1000 of 65535 is about 4 on the 0 to 255 scale, so both limits leave wide room for noise and
  // rounding.
  EXPECT_LT(meanByte(plain.image), 20.0);
  EXPECT_GT(meanByte(stretched.image), 40.0);
}

// ---- listings --------------------------------------------------------------------------

std::string xpsmDocument(const std::string& body, bool withGenerator) {
  // Opens the root element but leaves closing it to the body, so a case can be cut short by
  // leaving out the end tag. The lines end in CR LF to give the line feed checks something to
  // catch.
  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";
  if (withGenerator)
    text +=
        "<!--\r\nPixInsight XML Process Serialization Module\r\nPixInsight Core 1.9.3 "
        "(x64)\r\n-->\r\n";
  return text + "<xpsm version=\"1.0\">\r\n" + body;
}

const char* kInstanceA =
    "<instance class=\"Curves\" id=\"A\"><parameter id=\"K\" value=\"0.5\"/></instance>\r\n";
const char* kInstanceB =
    "<instance class=\"Resample\" id=\"B\"><parameter id=\"x\" value=\"2\"/></instance>\r\n";

// A listing file and the header lines its preview shows above the body.
struct ListingCase {
  const char* what;
  std::string file;
  const char* headline;
  const char* processes;
  const char* footnote;
};

// Loads each case's file, saved under fileName, and checks its header lines, how its body
// wraps and that the body has line feeds only (and text, when bodyAlways).
void expectHeaderLines(int (*load)(const char*, XpsmPreview&), const char* fileName, bool wrapLines,
                       bool bodyAlways, const std::vector<ListingCase>& cases) {
  TempDir dir;
  for (const ListingCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.write(fileName, c.file);
    XpsmPreview p;
    // A failed ASSERT leaves only this helper: the remaining cases are skipped, but the calling
    // test goes on.
    ASSERT_EQ(load(path.c_str(), p), 1);
    EXPECT_EQ(p.headline, c.headline);
    EXPECT_EQ(p.processes, c.processes);
    EXPECT_EQ(p.footnote, c.footnote);
    EXPECT_EQ(p.wrapLines, wrapLines);
    if (bodyAlways) {
      EXPECT_FALSE(p.text.empty());
    }
    EXPECT_EQ(p.text.find('\r'), std::string::npos);
  }
}

TEST(LoadXpsmPreview, HeaderLinesFollowTheDocument) {
  const std::string a = kInstanceA, b = kInstanceB;
  // Icons are counted when there are some, otherwise instances, and a process used more than once
  // gets its count in brackets. In the cut files an instance counts once its opening tag is
  // complete: Resample is included when its tag ends and left out when the text stops inside it.
  // The note about a partial read follows the generator's name, or stands alone without one.
  expectHeaderLines(
      loadXpsmPreview, "icons.xpsm", /*wrapLines=*/true, /*bodyAlways=*/false,
      {
          {"one icon",
           xpsmDocument(a + "<icon id=\"Curves01\" instance=\"A\"/>\r\n</xpsm>\r\n", true),
           "1 process icon", "Curves", "Saved by PixInsight Core 1.9.3 (x64)"},
          {"two icons of one process",
           xpsmDocument(
               a + "<icon id=\"c1\" instance=\"A\"/><icon id=\"c2\" instance=\"A\"/></xpsm>",
               false),
           "2 process icons", "Curves (2)", ""},
          {"two instances, no icons", xpsmDocument(a + b + "</xpsm>", false), "2 process instances",
           "Curves, Resample", ""},
          {"empty document", xpsmDocument("</xpsm>", false), "0 process icons", "", ""},
          {"cut short, with generator",
           xpsmDocument(a + "<instance class=\"Resample\" id=\"B\">", true), "2 process instances",
           "Curves, Resample",
           "Saved by PixInsight Core 1.9.3 (x64). Only part of this file could be read."},
          {"cut short, no generator", xpsmDocument(a + "<instance class=\"Resample\"", false),
           "1 process instance", "Curves", "Only part of this file could be read."},
      });
}

TEST(LoadXpsmPreview, BodyHasLineFeedsOnly) {
  TempDir dir;
  const std::string path = dir.write(
      "icons.xpsm",
      xpsmDocument(std::string(kInstanceA) + "<icon id=\"Curves01\" instance=\"A\"/></xpsm>",
                   true));
  XpsmPreview p;
  ASSERT_EQ(loadXpsmPreview(path.c_str(), p), 1);
  // The icon has no parameters of its own. The loader follows its instance attribute to A and
  // lists that instance's parameters under the icon's name.
  EXPECT_NE(p.text.find("Curves01  (Curves)\n   K = 0.5\n"), std::string::npos) << p.text;
  EXPECT_EQ(p.text.find('\r'), std::string::npos);
}

TEST(LoadXpsmPreview, OtherFilesAreNotItsKind) {
  TempDir dir;
  XpsmPreview p;
  p.headline = "stale";
  EXPECT_EQ(loadXpsmPreview(nullptr, p), 0);
  EXPECT_EQ(loadXpsmPreview("/nonexistent/skyvane/icons.xpsm", p), 0);
  // XML names are case-sensitive, so a root called Xpsm is not an xpsm document.
  EXPECT_EQ(
      loadXpsmPreview(dir.write("other.xpsm", "<?xml version=\"1.0\"?><Xpsm></Xpsm>").c_str(), p),
      0);
  EXPECT_TRUE(p.headline.empty());
  const std::vector<uint8_t> fits = fitsSky(16, 16);
  EXPECT_EQ(
      loadXpsmPreview(dir.write("frame.fits", std::string(fits.begin(), fits.end())).c_str(), p),
      0);
}

std::string seqFile(const std::string& header, const std::string& lines) {
  return "#Siril sequence file. Contains list of images, selection, registration and "
         "statistics\r\n" +
         header + "\r\n" + lines;
}

TEST(LoadSeqPreview, HeaderLinesFollowTheSequence) {
  expectHeaderLines(
      loadSeqPreview, "light_.seq", /*wrapLines=*/false, /*bodyAlways=*/true,
      {
          {"registered colour sequence",
           seqFile("S 'light_' 1 2 2 5 -1 4 0 0",
                   "L 3\r\nI 1 1\r\nI 2 0\r\n"
                   "R0 2.5 2.6 0.9 0.5 100 50\r\nR0 3.5 3.6 0.8 0.5 100 60\r\n"),
           "2 frames, 2 selected", "FITS files, color, registered, median FWHM 2.50",
           "Siril sequence, format version 4: light_"},
          {"declares 0 images, lists 1, two layers",
           seqFile("S 'x' 1 0 0 5 -1 4", "L 2\r\nI 1 1\r\n"), "1 frame, 0 selected",
           "FITS files, not registered", "Siril sequence, format version 4: x"},
          {"mono SER video, stars but no FWHM",
           seqFile("S '' 0 1 1 5 -1 4", "TS\r\nL 1\r\nI 0 1\r\nR0 0 0 0.9 0.5 10 12\r\n"),
           "1 frame, 1 selected", "SER video, mono, registered",
           "Siril sequence, format version 4"},
          {"old registration format",
           seqFile("S 'old' 1 1 1 5 -1 3", "L 1\r\nI 1 1\r\nR0 1 1 1 1 1\r\n"),
           "1 frame, 1 selected", "FITS files, mono, not registered",
           "Siril sequence, format version 3: old"},
      });
}

TEST(LoadSeqPreview, KindAndDamageAreTold) {
  TempDir dir;
  XpsmPreview p;
  EXPECT_EQ(loadSeqPreview(nullptr, p), 0);
  EXPECT_EQ(loadSeqPreview("/nonexistent/skyvane/light_.seq", p), 0);
  // Frame lines without an S line make this another kind of file, which gives 0 and not the -1 of
  // a damaged sequence.
  EXPECT_EQ(loadSeqPreview(dir.write("notes.seq", "I 1 1\nI 2 1\n").c_str(), p), 0);
  // Looks like a sequence, but its only header line has no closing quote.
  EXPECT_EQ(loadSeqPreview(dir.write("broken.seq", "S 'light_ 1 2 2 5 -1 4\nI 1 1\n").c_str(), p),
            -1);
}

TEST(LoadSeqPreview, ManyFramesAreCutAndSaySo) {
  std::string lines;
  // The bound is inclusive, so this writes 100001 lines, as many as the header declares.
  for (int i = 0; i <= 100000; ++i) lines += "I " + std::to_string(i) + " 1\n";
  TempDir dir;
  const std::string path = dir.write("long.seq", seqFile("S 'long' 0 100001 100001 6 -1 4", lines));
  XpsmPreview p;
  ASSERT_EQ(loadSeqPreview(path.c_str(), p), 1);
  // The headline keeps the full count although the listing is cut. Only the footnote tells of the
  // cut.
  EXPECT_EQ(p.headline, "100001 frames, 100001 selected");
  EXPECT_EQ(p.footnote,
            "Siril sequence, format version 4: long. Only part of this file could be read.");
}

}  // namespace
}  // namespace sv::mac
