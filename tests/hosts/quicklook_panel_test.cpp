#include "hosts/quicklook_panel.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QLabel>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "preview/preview_view_controller.h"
#include "tests/preview/qt_test_support.h"
#include "tests/support/fits_writer.h"

namespace sv::hosts {
namespace {

namespace fs = std::filesystem;
using test::qtApp;
using test::runUntil;

constexpr uint32_t kWidth = 6000, kHeight = 4000;  // a full-size frame: a decode that takes a while
constexpr uint64_t kImageBytes = uint64_t{kWidth} * kHeight * 2;

// A little-endian (XISF) or big-endian (FITS) 16-bit noisy sky, one row at a time.
void writeSkyRows(std::ofstream& out, bool bigEndian) {
  std::vector<uint8_t> row(kWidth * 2);
  uint32_t state = 11;
  for (uint32_t y = 0; y < kHeight; ++y) {
    for (uint32_t x = 0; x < kWidth; ++x) {
      state = state * 1664525u + 1013904223u;
      uint16_t v = static_cast<uint16_t>(1200 + (state >> 26) + ((state >> 8) % 211 == 0 ? 30000 : 0));
      if (bigEndian) v = static_cast<uint16_t>(v - 32768);  // stored with BZERO 32768
      row[2 * x + (bigEndian ? 0 : 1)] = static_cast<uint8_t>(v >> 8);
      row[2 * x + (bigEndian ? 1 : 0)] = static_cast<uint8_t>(v & 0xFF);
    }
    out.write(reinterpret_cast<const char*>(row.data()), std::streamsize(row.size()));
  }
}

std::string writeLargeFits(const test::TempFolder& dir) {
  test::FitsWriter header;
  header.primary(16, {kWidth, kHeight}).card("BZERO", 32768).str("OBJECT", "NGC 7000").end();
  const std::string path = dir.write("large.fits", header.bytes());
  std::ofstream out(path, std::ios::binary | std::ios::app);
  writeSkyRows(out, true);
  const std::string padding((2880 - kImageBytes % 2880) % 2880, '\0');
  out.write(padding.data(), std::streamsize(padding.size()));
  return path;
}

constexpr uint32_t kThumbWidth = 400, kThumbHeight = 267;
constexpr uint64_t kImageAt = 8192;

std::string writeLargeXisfWithThumbnail(const test::TempFolder& dir) {
  const uint64_t thumbAt = kImageAt + kImageBytes;
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<xisf version=\"1.0\" xmlns=\"http://www.pixinsight.com/xisf\">\n"
      "<Image geometry=\"6000:4000:1\" sampleFormat=\"UInt16\" colorSpace=\"Gray\" location=\"attachment:" +
      std::to_string(kImageAt) + ":" + std::to_string(kImageBytes) +
      "\">\n<Thumbnail geometry=\"400:267:1\" sampleFormat=\"UInt8\" colorSpace=\"Gray\" location=\"attachment:" +
      std::to_string(thumbAt) + ":" + std::to_string(kThumbWidth * kThumbHeight) + "\"/>\n</Image>\n</xisf>\n";
  xml.resize(kImageAt - 16, ' ');
  std::string head = "XISF0100";
  for (int i = 0; i < 4; ++i) head += static_cast<char>((xml.size() >> (8 * i)) & 0xFF);
  head += std::string(4, '\0');
  const std::string path = dir.write("large.xisf", head + xml);
  std::ofstream out(path, std::ios::binary | std::ios::app);
  writeSkyRows(out, false);
  std::vector<uint8_t> thumb(kThumbWidth * kThumbHeight);
  for (size_t i = 0; i < thumb.size(); ++i) thumb[i] = static_cast<uint8_t>(i % kThumbWidth * 255 / kThumbWidth);
  out.write(reinterpret_cast<const char*>(thumb.data()), std::streamsize(thumb.size()));
  return path;
}

// Where this process's open descriptors on path are reading now; -1 when none is open.
long long readPosition(const std::string& path) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code linkError;
    if (fs::read_symlink(entry.path(), linkError) != path) continue;
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    std::string key;
    long long pos = -1;
    if (info >> key >> pos && key == "pos:") return pos;
  }
  return -1;
}

// Opens path in a panel, closes the panel while the full pass reads the main image, and
// waits for the answer.
std::optional<NSError> closeDuringFullPass(QuickLookPanel& panel, const std::string& path, uint64_t dataStart) {
  bool answered = false;
  std::optional<NSError> error;
  panel.resize(800, 600);
  panel.show();
  panel.open(path, [&](const std::optional<NSError>& e) {
    answered = true;
    error = e;
  });
  // Past the first few percent of the main image, and not yet at its end: reading rows.
  const long long from = static_cast<long long>(dataStart + kImageBytes / 20);
  const long long to = static_cast<long long>(dataStart + kImageBytes * 3 / 4);
  EXPECT_TRUE(runUntil([&] {
    const long long pos = readPosition(path);
    return answered || (pos > from && pos < to);
  }));
  EXPECT_FALSE(answered) << "the decode ended before the panel could be closed";
  panel.close();
  EXPECT_TRUE(runUntil([&] { return answered; }));
  return error;
}

TEST(QuickLookPanel, ClosingDuringADecodeCancelsIt) {
  qtApp();
  test::TempFolder dir;
  const std::string path = writeLargeFits(dir);
  QuickLookPanel panel;
  const std::optional<NSError> error = closeDuringFullPass(panel, path, 2880);
  // The file is sound (see the end): only a cancelled decode ends without a picture.
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->domain, NSCocoaErrorDomain);
  EXPECT_EQ(error->code, NSFileReadCorruptFileError);
  EXPECT_TRUE(panel.controller().imageView()->image().isNull());
  mac::PreviewResult uncancelled;
  EXPECT_TRUE(mac::renderPreviewFromFile(path.c_str(), nullptr, uncancelled, nullptr));
}

TEST(QuickLookPanel, ClosingDuringTheFullPassKeepsTheEmbeddedThumbnail) {
  qtApp();
  test::TempFolder dir;
  const std::string path = writeLargeXisfWithThumbnail(dir);
  QuickLookPanel panel;
  const std::optional<NSError> error = closeDuringFullPass(panel, path, kImageAt);
  EXPECT_FALSE(error.has_value());
  EXPECT_EQ(panel.controller().imageView()->image().size(), QSize(kThumbWidth, kThumbHeight));
}

TEST(QuickLookPanel, RefusedFileShowsItsNameAndAnIcon) {
  qtApp();
  test::TempFolder dir;
  const std::string path = dir.write("notes.fits", std::string("not an image\n"));
  QuickLookPanel panel;
  panel.resize(800, 600);
  panel.show();
  bool answered = false;
  panel.open(path, [&](const std::optional<NSError>&) { answered = true; });
  ASSERT_TRUE(runUntil([&] { return answered; }));
  ASSERT_TRUE(panel.error().has_value());
  EXPECT_EQ(panel.error()->code, NSFileReadCorruptFileError);
  EXPECT_EQ(panel.windowTitle(), QStringLiteral("notes.fits"));
  bool nameShown = false;
  for (const QLabel* label : panel.findChildren<QLabel*>())
    if (label->isVisible() && label->text() == QStringLiteral("notes.fits")) nameShown = true;
  EXPECT_TRUE(nameShown);
  EXPECT_FALSE(panel.controller().view()->isVisible());
}

}  // namespace
}  // namespace sv::hosts
