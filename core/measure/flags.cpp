#include "core/measure/flags.h"

#include <algorithm>

namespace sv {

namespace {

float medianOf(std::vector<float> v) {
  if (v.empty()) return 0.0f;
  const size_t mid = v.size() / 2;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid), v.end());
  return v[mid];
}

}  // namespace

FolderMedians folderMedians(const std::vector<const FrameMeasures*>& frames) {
  FolderMedians m;
  std::vector<float> detections, hfr, ecc, bg, noise;
  for (const FrameMeasures* f : frames) {
    if (!f) continue;
    ++m.frames;
    detections.push_back(static_cast<float>(f->detections));
    bg.push_back(f->background);
    noise.push_back(f->noise);
    // Sizes and shapes only where there were stars to measure.
    if (f->stars > 0) {
      hfr.push_back(f->hfr);
      ecc.push_back(f->eccentricity);
    }
  }
  m.detections = medianOf(detections);
  m.hfr = medianOf(hfr);
  m.eccentricity = medianOf(ecc);
  m.background = medianOf(bg);
  m.noise = medianOf(noise);
  return m;
}

uint32_t frameFlags(const FrameMeasures& f, const FolderMedians& folder) {
  if (folder.frames < kFolderFrames) return 0;
  uint32_t flags = 0;
  const bool fewStars = static_cast<float>(f.detections) <= kCloudStars * folder.detections;
  const bool glow = f.background > folder.background + kCloudGlow * folder.noise;
  if (fewStars && (glow || (f.detections == 0 && folder.detections > 0.0f))) flags |= kFlagClouds;
  if (f.stars == 0) return flags;
  if (f.eccentricity >= folder.eccentricity + kTrailExcess && f.eccentricity >= kTrailFloor)
    flags |= kFlagTrailed;
  if (!(flags & kFlagTrailed) && folder.hfr > 0.0f && f.hfr >= kSoftRatio * folder.hfr)
    flags |= kFlagSoft;
  return flags;
}

std::vector<uint32_t> flagFolder(const std::vector<const FrameMeasures*>& frames) {
  const FolderMedians m = folderMedians(frames);
  std::vector<uint32_t> out;
  out.reserve(frames.size());
  for (const FrameMeasures* f : frames) out.push_back(f ? frameFlags(*f, m) : 0);
  return out;
}

std::string flagText(uint32_t flags) {
  std::string text;
  const struct {
    uint32_t bit;
    const char* name;
  } names[] = {{kFlagClouds, "clouds"}, {kFlagTrailed, "trailed"}, {kFlagSoft, "soft"}};
  for (const auto& n : names) {
    if (!(flags & n.bit)) continue;
    if (!text.empty()) text += ';';
    text += n.name;
  }
  return text;
}

}  // namespace sv
