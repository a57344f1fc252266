// Frames judged against the rest of their folder: three named rules on the folder's medians,
// so that one bad night does not set its own standard.
//   clouds:  detections <= kCloudStars x the folder's median count, and the background
//            above the folder's median by more than kCloudGlow x the folder's median noise
//            (cloud hides the faint stars and scatters the sky's light; detections rather
//            than kept stars, since soft and crowded frames lose stars to blending);
//   trailed: eccentricity >= the folder's median + kTrailExcess, and at least kTrailFloor
//            (the wind or the guiding drew the stars out);
//   soft:    HFR >= kSoftRatio x the folder's median HFR, in a frame that is not trailed
//            (a trail widens the stars by itself; soft means focus or seeing).
// A frame without detections is clouds when the folder has them. Fewer than kFolderFrames
// measured frames set no standard: nothing is flagged.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/measure/measure.h"

namespace sv {

constexpr float kCloudStars = 0.5f;
constexpr float kCloudGlow = 2.0f;
constexpr float kTrailExcess = 0.15f;
constexpr float kTrailFloor = 0.5f;
constexpr float kSoftRatio = 1.25f;
constexpr size_t kFolderFrames = 3;

enum FrameFlag : uint32_t {
  kFlagClouds = 1u << 0,
  kFlagTrailed = 1u << 1,
  kFlagSoft = 1u << 2,
};

// The folder's standard: medians over its measured frames.
struct FolderMedians {
  size_t frames = 0;
  float detections = 0.0f, hfr = 0.0f, eccentricity = 0.0f, background = 0.0f, noise = 0.0f;
};

FolderMedians folderMedians(const std::vector<const FrameMeasures*>& frames);
// The flags of one frame against a folder's medians (0 when the folder sets no standard).
uint32_t frameFlags(const FrameMeasures& frame, const FolderMedians& folder);
// Each frame's flags against the medians of all of them.
std::vector<uint32_t> flagFolder(const std::vector<const FrameMeasures*>& frames);
// "clouds;trailed;soft" in that order, without the absent ones; "" for none.
std::string flagText(uint32_t flags);

}  // namespace sv
