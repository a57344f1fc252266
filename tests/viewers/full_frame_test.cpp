// The full-size reader and the viewer render entry: the same stretch as the thumbnail
// decode, bilinear colour from a mosaic, averaging past the size limit, header-only sizes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "core/decode/decode.h"
#include "core/decode/full_frame.h"
#include "core/open/header_only.h"
#include "core/open/open_image.h"
#include "render/preferences.h"
#include "render/thumbnail_render.h"
#include "render/viewer_render.h"
#include "tests/support/fits_writer.h"
#include "tests/support/lmproj_writer.h"
#include "tests/support/synthetic_sky.h"
#include "tests/support/xisf_writer.h"

namespace sv {
namespace {

using test::Frame;

// A picture in a plain buffer of 3 * width bytes a row.
struct Picture {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgb;
  const uint8_t* at(uint32_t x, uint32_t y) const {
    return rgb.data() + (size_t{y} * width + x) * 3;
  }
};

Status fullFrame(Reader& reader, const ImageDesc& desc, const FullFrameOptions& opts, Picture& out,
                 FullFramePlan* planOut = nullptr) {
  FullFramePlan plan;
  if (Status s = planFullFrame(desc, opts, plan); s != Status::Ok) return s;
  out.width = plan.width;
  out.height = plan.height;
  out.rgb.assign(size_t{plan.width} * plan.height * 3, 0);
  Status s = decodeFullFrame(reader, desc, opts, plan, out.rgb.data(), size_t{plan.width} * 3);
  if (planOut) *planOut = plan;
  return s;
}

Frame colourSky(uint32_t w, uint32_t h) {
  test::SkyModel model;
  const float fw = static_cast<float>(w), fh = static_cast<float>(h);
  model.stars = {{fw * 0.3f, fh * 0.4f, 0.5f, 1.5f}, {fw * 0.7f, fh * 0.6f, 0.3f, 1.0f}};
  Frame mono = test::linearSky(w, h, model);
  Frame rgb(w, h, 3);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      rgb.at(0, x, y) = mono.at(0, x, y);
      rgb.at(1, x, y) = mono.at(0, x, y) * 0.8f;
      rgb.at(2, x, y) = mono.at(0, x, y) * 0.6f + 0.01f;
    }
  return rgb;
}

struct SameAsThumbnailCase {
  const char* name;
  uint32_t width, height, channels;
  SampleFormat format;
  bool interleaved;
  bool bottomUp;
};

// Frames within the thumbnail size are read whole by both paths, in the same row order,
// so the statistics and therefore every byte must agree.
TEST(FullFrame, SmallFramesMatchTheThumbnailDecodeByteForByte) {
  const SameAsThumbnailCase cases[] = {
      {"mono u16", 100, 50, 1, SampleFormat::UInt16, false, false},
      {"mono u16 bottom-up", 100, 50, 1, SampleFormat::UInt16, false, true},
      {"rgb planar u16", 64, 48, 3, SampleFormat::UInt16, false, false},
      {"rgb interleaved f32", 40, 30, 3, SampleFormat::Float32, true, false},
      {"mono u8 tall", 30, 200, 1, SampleFormat::UInt8, false, false},
  };
  for (const SameAsThumbnailCase& c : cases) {
    SCOPED_TRACE(c.name);
    Frame f =
        c.channels == 3 ? colourSky(c.width, c.height) : test::linearSky(c.width, c.height, {});
    std::vector<uint8_t> bytes = test::encodeFrame(f, c.format, false, c.interleaved);
    ImageDesc desc = test::describeFrame(f, c.format, false);
    desc.image.interleaved = c.interleaved;
    desc.bottomUp = c.bottomUp;
    MemoryReader reader(bytes.data(), bytes.size());

    DecodeOptions thumbOpts;
    Budget budget;
    budget.timeMs = 600000;
    Rgb8Image thumb;
    ASSERT_EQ(decodeThumbnail(reader, desc, thumbOpts, budget, thumb, nullptr), Status::Ok);

    FullFrameOptions opts;
    Picture full;
    ASSERT_EQ(fullFrame(reader, desc, opts, full), Status::Ok);
    ASSERT_EQ(full.width, thumb.width);
    ASSERT_EQ(full.height, thumb.height);
    EXPECT_TRUE(full.rgb == thumb.pixels);
  }
}

// A scene of one colour stays that colour at every pixel, edges and odd sides included,
// for each Bayer layout: a demosaic that mixes up positions shows it at once.
TEST(FullFrame, MosaicOfOneColourGivesThatColourEverywhere) {
  for (const char* pattern : {"RGGB", "BGGR", "GRBG", "GBRG"}) {
    SCOPED_TRACE(pattern);
    Frame scene(9, 7, 3);
    for (uint32_t y = 0; y < 7; ++y)
      for (uint32_t x = 0; x < 9; ++x) {
        scene.at(0, x, y) = 0.8f;
        scene.at(1, x, y) = 0.4f;
        scene.at(2, x, y) = 0.2f;
      }
    Frame mosaic = test::mosaicOf(scene, pattern);
    std::vector<uint8_t> bytes = test::encodeFrame(mosaic, SampleFormat::Float32, false);
    ImageDesc desc = test::describeFrame(mosaic, SampleFormat::Float32, false);
    desc.cfaPattern = pattern;
    desc.cfaWidth = desc.cfaHeight = 2;
    MemoryReader reader(bytes.data(), bytes.size());
    FullFrameOptions opts;
    opts.decode.stretch.enabled = false;  // linear over 0..1: bytes are the values
    Picture out;
    FullFramePlan plan;
    ASSERT_EQ(fullFrame(reader, desc, opts, out, &plan), Status::Ok);
    EXPECT_TRUE(plan.cfa);
    ASSERT_EQ(out.width, 9u);  // own size, not the halved cells
    ASSERT_EQ(out.height, 7u);
    for (uint32_t y = 0; y < 7; ++y)
      for (uint32_t x = 0; x < 9; ++x) {
        const uint8_t* p = out.at(x, y);
        ASSERT_EQ(p[0], 204) << x << "," << y;
        ASSERT_EQ(p[1], 102) << x << "," << y;
        ASSERT_EQ(p[2], 51) << x << "," << y;
      }
  }
}

// Bilinear interpolation reproduces a linear ramp exactly away from the edges.
TEST(FullFrame, MosaicOfARampIsInterpolatedBilinearly) {
  const uint32_t w = 32, h = 16;
  Frame scene(w, h, 3);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      scene.at(0, x, y) = static_cast<float>(x) / (w - 1);
      scene.at(1, x, y) = static_cast<float>(y) / (h - 1);
      scene.at(2, x, y) = 1.0f - static_cast<float>(x + y) / (w + h - 2);
    }
  Frame mosaic = test::mosaicOf(scene, "GRBG");
  std::vector<uint8_t> bytes = test::encodeFrame(mosaic, SampleFormat::Float32, false);
  ImageDesc desc = test::describeFrame(mosaic, SampleFormat::Float32, false);
  desc.cfaPattern = "GRBG";
  desc.cfaWidth = desc.cfaHeight = 2;
  MemoryReader reader(bytes.data(), bytes.size());
  FullFrameOptions opts;
  opts.decode.stretch.enabled = false;
  Picture out;
  ASSERT_EQ(fullFrame(reader, desc, opts, out), Status::Ok);
  for (uint32_t y = 1; y + 1 < h; ++y)
    for (uint32_t x = 1; x + 1 < w; ++x)
      for (uint32_t c = 0; c < 3; ++c) {
        const int expected = stretchedByte(scene.at(c, x, y));
        ASSERT_NEAR(out.at(x, y)[c], expected, 1) << "channel " << c << " at " << x << "," << y;
      }
}

// Past the pixel limit the frame is averaged over whole cells of the smallest factor.
TEST(FullFrame, FrameOverTheLimitIsAveragedByTheSmallestFactor) {
  const uint32_t w = 11, h = 9;
  Frame f(w, h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      f.at(0, x, y) = static_cast<float>((x * 7 + y * 13) % 17) / 16.0f;
  std::vector<uint8_t> bytes = test::encodeFrame(f, SampleFormat::Float32, false);
  ImageDesc desc = test::describeFrame(f, SampleFormat::Float32, false);
  MemoryReader reader(bytes.data(), bytes.size());
  FullFrameOptions opts;
  opts.decode.stretch.enabled = false;
  opts.maxPixels = 30;  // 11 x 9 = 99; factor 2 gives 6 x 5 = 30
  Picture out;
  FullFramePlan plan;
  ASSERT_EQ(fullFrame(reader, desc, opts, out, &plan), Status::Ok);
  EXPECT_EQ(plan.factor, 2u);
  ASSERT_EQ(out.width, 6u);
  ASSERT_EQ(out.height, 5u);
  for (uint32_t oy = 0; oy < 5; ++oy)
    for (uint32_t ox = 0; ox < 6; ++ox) {
      float sum = 0;
      int n = 0;
      for (uint32_t y = oy * 2; y < std::min(h, oy * 2 + 2); ++y)
        for (uint32_t x = ox * 2; x < std::min(w, ox * 2 + 2); ++x, ++n) sum += f.at(0, x, y);
      ASSERT_NEAR(out.at(ox, oy)[0], stretchedByte(sum / static_cast<float>(n)), 1)
          << ox << "," << oy;
    }
}

TEST(FullFrame, StretchedByteRoundsAsTheReducerDoes) {
  EXPECT_EQ(stretchedByte(std::nanf("")), 255);
  EXPECT_EQ(stretchedByte(-0.5f), 0);
  EXPECT_EQ(stretchedByte(0.5f), 128);
  EXPECT_EQ(stretchedByte(1.0f / 255.0f * 3.49f), 3);
  EXPECT_EQ(stretchedByte(7.0f), 255);
}

TEST(FullFrame, DataShorterThanDeclaredIsMalformed) {
  Frame f = test::linearSky(40, 30, {});
  std::vector<uint8_t> bytes = test::encodeFrame(f, SampleFormat::UInt16, false);
  ImageDesc desc = test::describeFrame(f, SampleFormat::UInt16, false);
  bytes.resize(bytes.size() / 2);
  MemoryReader reader(bytes.data(), bytes.size());
  Picture out;
  EXPECT_EQ(fullFrame(reader, desc, FullFrameOptions(), out), Status::Malformed);
}

TEST(FullFrame, CancelledBeforeTheFirstRow) {
  Frame f = test::linearSky(40, 30, {});
  std::vector<uint8_t> bytes = test::encodeFrame(f, SampleFormat::UInt16, false);
  ImageDesc desc = test::describeFrame(f, SampleFormat::UInt16, false);
  MemoryReader reader(bytes.data(), bytes.size());
  std::atomic<bool> cancel{true};
  FullFrameOptions opts;
  opts.cancel = &cancel;
  Picture out;
  EXPECT_EQ(fullFrame(reader, desc, opts, out), Status::Canceled);
}

std::vector<uint8_t> fitsHeaderOnly(uint64_t w, uint64_t h) {
  test::FitsWriter fw;
  fw.primary(16, {w, h});
  fw.card("BZERO", 32768);
  fw.end();
  return fw.bytes();
}

TEST(ViewerHeader, HugeFrameWithNoDataIsSizedFromItsHeader) {
  std::vector<uint8_t> bytes = fitsHeaderOnly(40000, 30000);
  MemoryReader reader(bytes.data(), bytes.size());
  ImageDesc desc;
  EXPECT_NE(openImage(reader, desc, -1), Status::Ok);  // the whole-file reading refuses it
  mac::ViewerHeader header;
  uint64_t needed = 1;
  ASSERT_EQ(mac::readViewerHeader(reader, header, &needed), Status::Ok);
  EXPECT_EQ(header.container, Container::Fits);
  EXPECT_EQ(header.srcWidth, 40000u);
  EXPECT_EQ(header.srcHeight, 30000u);
  // 1.2 Gpx is shown averaged over 5 x 5: 8000 x 6000.
  EXPECT_EQ(header.width, 8000u);
  EXPECT_EQ(header.height, 6000u);
}

TEST(ViewerHeader, XisfWhoseAttachmentIsNotThereYet) {
  test::XisfWriter w;
  w.image(300, 200).sky(3);
  std::vector<uint8_t> bytes = w.bytes();
  ImageDesc whole;
  MemoryReader all(bytes.data(), bytes.size());
  ASSERT_EQ(openImage(all, whole, -1), Status::Ok);
  ASSERT_EQ(whole.image.location, Location::Attachment);
  MemoryReader head(bytes.data(), static_cast<size_t>(whole.image.position));
  mac::ViewerHeader header;
  ASSERT_EQ(mac::readViewerHeader(head, header, nullptr), Status::Ok);
  EXPECT_EQ(header.width, 300u);
  EXPECT_EQ(header.height, 200u);
  EXPECT_EQ(header.dataEnd, whole.image.position + whole.image.size);
}

TEST(ViewerHeader, PartOfAHeaderAsksForMoreAndJunkDoesNot) {
  test::FitsWriter fw;
  fw.primary(16, {640, 480});
  for (int i = 0; i < 60; ++i) fw.card("KEY" + std::to_string(i), i);  // a header of two blocks
  fw.end();
  std::vector<uint8_t> bytes = fw.bytes();
  ASSERT_GT(bytes.size(), 2880u);
  MemoryReader part(bytes.data(), 3000);
  mac::ViewerHeader header;
  uint64_t needed = 0;
  EXPECT_NE(mac::readViewerHeader(part, header, &needed), Status::Ok);
  EXPECT_GT(needed, 3000u);
  EXPECT_LE(needed, 2u * 2880u);

  std::string junk(4000, 'x');
  MemoryReader junkReader(junk.data(), junk.size());
  needed = 7;
  EXPECT_EQ(mac::readViewerHeader(junkReader, header, &needed), Status::NotRecognized);
  EXPECT_EQ(needed, 0u);
}

// Collects what renderViewerImage writes.
struct Sink {
  Picture picture;
  int calls = 0;
  mac::ViewerAllocate allocate() {
    return [this](uint32_t w, uint32_t h, size_t& stride) -> uint8_t* {
      ++calls;
      picture.width = w;
      picture.height = h;
      stride = size_t{w} * 3 + 5;  // padded rows, as pixbufs and QImages have
      picture.rgb.assign(stride * h, 0xEE);
      return picture.rgb.data();
    };
  }
  // The rows without their padding.
  std::vector<uint8_t> packed() const {
    std::vector<uint8_t> out;
    const size_t stride = size_t{picture.width} * 3 + 5;
    for (uint32_t y = 0; y < picture.height; ++y)
      out.insert(out.end(), picture.rgb.begin() + static_cast<long>(y * stride),
                 picture.rgb.begin() + static_cast<long>(y * stride + size_t{picture.width} * 3));
    return out;
  }
};

// The picture at a size asked is the thumbnail's: the thumbnail render path with the
// thumbnail provider's settings gives the same bytes.
TEST(ViewerRender, AtASizeItIsTheThumbnail) {
  test::XisfWriter w;
  w.image(1600, 1200).sky(5);
  std::vector<uint8_t> bytes = w.bytes();
  mac::Preferences prefs;
  prefs.labelFormat = true;  // the thumbnail's label comes along
  for (uint32_t box : {256u, 128u, 512u}) {
    SCOPED_TRACE(box);
    MemoryReader reader(bytes.data(), bytes.size());
    mac::ViewerRequest request;
    request.boxWidth = request.boxHeight = box;
    request.prefs = &prefs;
    Sink sink;
    mac::ViewerResult result;
    ASSERT_TRUE(mac::renderViewerImage(reader, request, sink.allocate(), result));
    EXPECT_FALSE(result.fullFrame);
    EXPECT_EQ(result.labelDrawn, box >= 128);

    const mac::RenderOptions options = mac::thumbnailOptions(box, &prefs);
    mac::RenderResult thumb;
    MemoryReader again(bytes.data(), bytes.size());
    ASSERT_TRUE(mac::renderThumbnail(again, options, thumb));
    ASSERT_EQ(sink.picture.width, CGImageGetWidth(thumb.image));
    ASSERT_EQ(sink.picture.height, CGImageGetHeight(thumb.image));
    CFDataRef data = CGDataProviderCopyData(CGImageGetDataProvider(thumb.image));
    const std::vector<uint8_t> expected(CFDataGetBytePtr(data),
                                        CFDataGetBytePtr(data) + CFDataGetLength(data));
    CFDataRelease(data);
    CGImageRelease(thumb.image);
    EXPECT_TRUE(sink.packed() == expected);
  }
}

TEST(ViewerRender, NoSizeGivesTheColourFrameAtItsOwnSize) {
  Frame scene = colourSky(120, 80);
  Frame mosaic = test::mosaicOf(scene, "RGGB");
  test::XisfWriter w;
  w.image(120, 80)
      .pixels16([&] {
        std::vector<uint16_t> v(mosaic.values.size());
        for (size_t i = 0; i < v.size(); ++i) v[i] = test::toU16(mosaic.values[i]);
        return v;
      }())
      .cfa("RGGB");
  std::vector<uint8_t> bytes = w.bytes();
  MemoryReader reader(bytes.data(), bytes.size());
  mac::Preferences prefs;
  mac::ViewerRequest request;
  request.prefs = &prefs;
  Sink sink;
  mac::ViewerResult result;
  ASSERT_TRUE(mac::renderViewerImage(reader, request, sink.allocate(), result));
  EXPECT_TRUE(result.fullFrame);
  EXPECT_TRUE(result.cfa);
  EXPECT_EQ(sink.picture.width, 120u);
  EXPECT_EQ(sink.picture.height, 80u);
  // Colour: the scene's channels differ, so the demosaiced red and blue do too (each channel
  // is stretched on its own, so which is brighter is not the scene's order).
  const std::vector<uint8_t> px = sink.packed();
  uint64_t red = 0, blue = 0;
  for (size_t i = 0; i < px.size(); i += 3) red += px[i], blue += px[i + 2];
  EXPECT_NE(red, blue);

  prefs.cfa = 2;  // always mono
  MemoryReader again(bytes.data(), bytes.size());
  Sink mono;
  ASSERT_TRUE(mac::renderViewerImage(again, request, mono.allocate(), result));
  EXPECT_FALSE(result.cfa);
  const std::vector<uint8_t> m = mono.packed();
  for (size_t i = 0; i < m.size(); i += 3) ASSERT_TRUE(m[i] == m[i + 1] && m[i] == m[i + 2]);
}

// The XISF image inside a project file, at its own size and at a size, through the one
// entry; the header is read through the container as well.
TEST(ViewerRender, ProjectFileShowsItsImage) {
  test::XisfWriter inner;
  inner.image(150, 100).sky(9);
  test::LmProjWriter project;
  project.manifest("role.source=0\n").image(inner.bytes());
  const std::vector<uint8_t> bytes = project.bytes();
  MemoryReader reader(bytes.data(), bytes.size());
  mac::ViewerHeader header;
  ASSERT_EQ(mac::readViewerHeader(reader, header, nullptr), Status::Ok);
  EXPECT_EQ(header.container, Container::LumoraProject);
  EXPECT_EQ(header.width, 150u);
  mac::Preferences prefs;
  for (uint32_t box : {0u, 64u}) {
    mac::ViewerRequest request;
    request.boxWidth = request.boxHeight = box;
    request.prefs = &prefs;
    Sink sink;
    mac::ViewerResult result;
    MemoryReader again(bytes.data(), bytes.size());
    ASSERT_TRUE(mac::renderViewerImage(again, request, sink.allocate(), result));
    EXPECT_EQ(result.container, Container::LumoraProject);
    EXPECT_EQ(sink.picture.width, box ? 64u : 150u);
    EXPECT_EQ(sink.picture.height, box ? 43u : 100u);
  }
}

TEST(ViewerRender, DamagedFilesFailWithAReason) {
  test::XisfWriter w;
  w.image(300, 200).sky(3);
  std::vector<uint8_t> bytes = w.bytes();
  bytes.resize(bytes.size() - 1000);  // the attachment ends early
  std::vector<uint8_t> junk(5000, 'q');
  const std::string cut = "Cannot show this file: the file ends at byte " +
                          std::to_string(bytes.size()) + ", but the image's data run to byte " +
                          std::to_string(bytes.size() + 1000);
  const struct {
    const std::vector<uint8_t>* file;
    std::string text;
  } cases[] = {{&bytes, cut},
               {&junk, "Cannot show this file: not a FITS, XISF, SER or project file"}};
  for (const auto& c : cases) {
    MemoryReader reader(c.file->data(), c.file->size());
    mac::ViewerRequest request;
    mac::Preferences prefs;
    request.prefs = &prefs;
    Sink sink;
    mac::ViewerResult result;
    EXPECT_FALSE(mac::renderViewerImage(reader, request, sink.allocate(), result));
    EXPECT_NE(result.status, Status::Ok);
    EXPECT_EQ(sink.calls, 0);
    EXPECT_EQ(mac::viewerErrorText(result.status), c.text);
  }
}

}  // namespace
}  // namespace sv
