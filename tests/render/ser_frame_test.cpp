// Every surface of a SER capture shows the frame its ranking chose, not the middle one: the
// thumbnail, the preview and its sidebar, the viewers' picture at its own size and at a size,
// a viewer reading the header while the file streams in, the file managers' details and the
// measures. Each is held against a capture of that one frame alone.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/details/rows.h"
#include "core/io/reader.h"
#include "core/measure/measure.h"
#include "render/preferences.h"
#include "render/preview_render.h"
#include "render/thumbnail_render.h"
#include "render/viewer_header.h"
#include "render/viewer_render.h"
#include "tests/support/ser_planet.h"
#include "tests/support/ser_writer.h"
#include "tests/support/temp_dir.h"

namespace sv::mac {
namespace {

constexpr uint32_t kWidth = 160, kHeight = 120, kFrames = 9, kSharp = 6;

// Frame f: blurred but for the sharp one, each a little brighter than the one before, so
// that a picture of any other frame differs from the sharp frame's.
uint32_t sampleOf(uint64_t f, uint32_t x, uint32_t y) {
  test::PlanetLook look;
  look.blur = f == kSharp ? 0.0 : 2.0 + static_cast<double>(f % 3);
  look.level = 0.6 + 0.05 * static_cast<double>(f);
  return test::planetSample(look, x, y, kWidth, kHeight, 4095);
}

std::vector<uint8_t> capture() {
  return test::SerWriter(kWidth, kHeight, 12)
      .color(8)
      .frames(kFrames)
      .samples([](uint64_t f, uint32_t x, uint32_t y, uint32_t) { return sampleOf(f, x, y); })
      .bytes();
}

// The sharp frame as a capture of its own.
std::vector<uint8_t> sharpAlone() {
  return test::SerWriter(kWidth, kHeight, 12)
      .color(8)
      .samples([](uint64_t, uint32_t x, uint32_t y, uint32_t) { return sampleOf(kSharp, x, y); })
      .bytes();
}

std::vector<uint8_t> pixelsOf(CGImageRef image) {
  if (!image) return {};
  CFDataRef data = CGDataProviderCopyData(CGImageGetDataProvider(image));
  std::vector<uint8_t> out(CFDataGetBytePtr(data), CFDataGetBytePtr(data) + CFDataGetLength(data));
  CFDataRelease(data);
  return out;
}

std::vector<uint8_t> thumbnailOf(const std::vector<uint8_t>& file) {
  MemoryReader r(file.data(), file.size());
  Preferences prefs;
  RenderResult result;
  if (!renderThumbnail(r, thumbnailOptions(256, &prefs), result)) return {};
  std::vector<uint8_t> out = pixelsOf(result.image);
  CGImageRelease(result.image);
  return out;
}

std::vector<uint8_t> viewerOf(const std::vector<uint8_t>& file, uint32_t box) {
  MemoryReader r(file.data(), file.size());
  Preferences prefs;
  ViewerRequest request;
  request.boxWidth = request.boxHeight = box;
  request.prefs = &prefs;
  std::vector<uint8_t> out;
  ViewerResult result;
  const bool ok = renderViewerImage(
      r, request,
      [&out](uint32_t w, uint32_t h, size_t& stride) {
        stride = size_t{w} * 3;
        out.assign(stride * h, 0);
        return out.data();
      },
      result);
  return ok ? out : std::vector<uint8_t>();
}

TEST(SerFrame, EverySurfaceShowsTheSharpestFrame) {
  const std::vector<uint8_t> file = capture(), alone = sharpAlone();
  const uint64_t frameBytes = uint64_t{kWidth} * kHeight * 2;

  const std::vector<uint8_t> thumbnail = thumbnailOf(alone);
  ASSERT_FALSE(thumbnail.empty());
  EXPECT_EQ(thumbnailOf(file), thumbnail);

  for (uint32_t box : {0u, 100u}) {
    SCOPED_TRACE(box);
    const std::vector<uint8_t> viewer = viewerOf(alone, box);
    ASSERT_FALSE(viewer.empty());
    EXPECT_EQ(viewerOf(file, box), viewer);
  }

  Preferences prefs;
  PreviewResult want, got;
  MemoryReader wantReader(alone.data(), alone.size()), gotReader(file.data(), file.size());
  ASSERT_TRUE(renderPreview(wantReader, nullptr, want, &prefs));
  ASSERT_TRUE(renderPreview(gotReader, nullptr, got, &prefs));
  EXPECT_EQ(pixelsOf(got.image), pixelsOf(want.image));
  const std::vector<DetailRow> rows = detailRows(got.metadata);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0].value, "7 of 9 (sharpest of 9)");

  // A viewer handed the file piece by piece learns where the shown frame ends.
  uint64_t have = 178, needed = 0;
  ViewerHeader header;
  for (int tries = 0; tries < 1000; ++tries) {
    MemoryReader prefix(file.data(), have);
    if (readViewerHeader(prefix, header, &needed) == Status::Ok) break;
    ASSERT_GT(needed, have);
    have = std::min<uint64_t>(needed, file.size());
  }
  EXPECT_EQ(header.dataEnd, 178 + (kSharp + 1) * frameBytes);

  // The file managers' details and the measures, from the file.
  const test::TempDir dir;
  const std::string path = dir / "capture.ser";
  ASSERT_TRUE(test::writeFile(path, file));
  FileDetails details;
  ASSERT_EQ(readFileDetails(path.c_str(), details), Status::Ok);
  EXPECT_EQ(details.metadata.shownFrame.value, kSharp + 1);
  EXPECT_EQ(details.metadata.sharpestOf.value, kFrames);
  FrameMeasures measures;
  ASSERT_EQ(measureFile(path.c_str(), MeasureOptions(), measures), Status::Ok);
  EXPECT_EQ(measures.seriesFrame, kSharp + 1);
  EXPECT_EQ(measures.seriesFrames, kFrames);
  EXPECT_EQ(measures.sharpestOf, kFrames);
}

}  // namespace
}  // namespace sv::mac
