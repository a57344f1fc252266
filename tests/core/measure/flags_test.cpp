#include "core/measure/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/io/reader.h"
#include "core/open/open_image.h"
#include "tests/support/star_field.h"

namespace sv {
namespace {

enum class Night { Good, Clouds, Trailed, Soft };

struct NightFrame {
  Night kind;
  double fwhm;  // of a good frame: the seeing varies a little
  uint32_t seed;
};

FrameMeasures measureNight(const NightFrame& n) {
  test::FieldSpec spec;
  spec.width = spec.height = 512;
  spec.stars = 300;
  spec.seed = n.seed;
  spec.psf.fwhm = n.fwhm;
  switch (n.kind) {
    case Night::Good: break;
    case Night::Clouds:
      // Cloud: a twenty-fifth of the starlight, and the town's light scattered back.
      spec.minSnr *= 0.04;
      spec.maxSnr *= 0.04;
      spec.sky *= 1.5;
      break;
    case Night::Trailed:
      spec.psf.eccentricity = 0.8;
      spec.psf.angle = 0.3;
      break;
    case Night::Soft: spec.psf.fwhm = n.fwhm * 1.5; break;
  }
  const test::StarField field = test::makeStarField(spec);
  const std::vector<uint8_t> file = test::starFieldFits(field);
  MemoryReader reader(file.data(), file.size());
  ImageDesc desc;
  FrameMeasures m;
  EXPECT_EQ(openImage(reader, desc, -1), Status::Ok);
  EXPECT_EQ(measureImage(reader, desc, MeasureOptions(), m), Status::Ok);
  return m;
}

uint32_t expected(Night kind) {
  switch (kind) {
    case Night::Good: return 0;
    case Night::Clouds: return kFlagClouds;
    case Night::Trailed: return kFlagTrailed;
    case Night::Soft: return kFlagSoft;
  }
  return 0;
}

// A night of good frames with a few bad ones: exactly the bad ones are flagged, each with
// its own flag.
TEST(FolderFlags, FlagsExactlyTheBadFrames) {
  const std::vector<NightFrame> night = {
      {Night::Good, 3.4, 1},   {Night::Good, 3.6, 2},     {Night::Clouds, 3.5, 3},
      {Night::Good, 3.5, 4},   {Night::Trailed, 3.5, 5},  {Night::Good, 3.3, 6},
      {Night::Soft, 3.5, 7},   {Night::Good, 3.7, 8},     {Night::Clouds, 3.5, 9},
      {Night::Good, 3.5, 10},  {Night::Trailed, 3.4, 11}, {Night::Soft, 3.6, 12},
      {Night::Good, 3.45, 13},
  };
  std::vector<FrameMeasures> frames;
  for (const NightFrame& n : night) frames.push_back(measureNight(n));
  std::vector<const FrameMeasures*> folder;
  for (const FrameMeasures& f : frames) folder.push_back(&f);
  const std::vector<uint32_t> flags = flagFolder(folder);
  ASSERT_EQ(flags.size(), night.size());
  for (size_t i = 0; i < night.size(); ++i)
    EXPECT_EQ(flagText(flags[i]), flagText(expected(night[i].kind)))
        << "frame " << i << ": detections " << frames[i].detections << " hfr " << frames[i].hfr
        << " ecc " << frames[i].eccentricity << " background " << frames[i].background;
}

// The rules on hand-made figures: where each threshold lies.
TEST(FolderFlags, RulesAndTheirThresholds) {
  FolderMedians folder;
  folder.frames = 10;
  folder.detections = 1000;
  folder.hfr = 2.0f;
  folder.eccentricity = 0.3f;
  folder.background = 0.05f;
  folder.noise = 0.001f;
  auto frame = [](uint32_t stars, float hfr, float ecc, float background) {
    FrameMeasures m;
    m.detections = stars;
    m.stars = stars;
    m.hfr = hfr;
    m.eccentricity = ecc;
    m.background = background;
    return m;
  };
  const struct {
    const char* name;
    FrameMeasures m;
    uint32_t flags;
  } cases[] = {
      {"good", frame(1000, 2.0f, 0.3f, 0.05f), 0},
      {"half the stars, bright sky", frame(500, 2.0f, 0.3f, 0.0521f), kFlagClouds},
      {"half the stars, same sky", frame(500, 2.0f, 0.3f, 0.0501f), 0},
      {"a bright sky, all the stars", frame(900, 2.0f, 0.3f, 0.06f), 0},
      {"no stars at all", frame(0, 0.0f, 0.0f, 0.05f), kFlagClouds},
      {"elongated", frame(1000, 2.2f, 0.55f, 0.05f), kFlagTrailed},
      {"a little elongated", frame(1000, 2.0f, 0.44f, 0.05f), 0},
      {"above the folder's by enough, under the floor", frame(1000, 2.0f, 0.49f, 0.05f), 0},
      {"wide", frame(1000, 2.5f, 0.3f, 0.05f), kFlagSoft},
      {"a little wide", frame(1000, 2.4f, 0.3f, 0.05f), 0},
      {"wide and trailed", frame(1000, 3.0f, 0.7f, 0.05f), kFlagTrailed},
      {"clouds and soft", frame(400, 2.6f, 0.3f, 0.06f), kFlagClouds | kFlagSoft},
  };
  for (const auto& c : cases) EXPECT_EQ(frameFlags(c.m, folder), c.flags) << c.name;
  folder.frames = kFolderFrames - 1;
  EXPECT_EQ(frameFlags(cases[1].m, folder), 0u) << "too few frames to set a standard";
}

TEST(FolderFlags, Text) {
  EXPECT_EQ(flagText(0), "");
  EXPECT_EQ(flagText(kFlagSoft), "soft");
  EXPECT_EQ(flagText(kFlagSoft | kFlagClouds), "clouds;soft");
  EXPECT_EQ(flagText(kFlagClouds | kFlagTrailed | kFlagSoft), "clouds;trailed;soft");
}

}  // namespace
}  // namespace sv
