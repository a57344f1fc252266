// Observation details shown beside a preview, gathered from XISF properties and FITS
// keywords, and their display texts.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "core/image/image_desc.h"

namespace sv {

// An optional value: has is false until a source supplies one.
template <typename T>
struct Opt {
  bool has = false;
  T value{};

  void set(T v) {
    value = std::move(v);
    has = true;
  }
};

struct Metadata {
  Opt<std::string> object;
  Opt<std::string> imageType;  // normalised: Light, Dark, Flat, Bias, DarkFlat, or as written
  Opt<std::string> filter;
  Opt<std::string> telescope;
  Opt<std::string> camera;
  Opt<std::string> observer;
  Opt<std::string> author;
  Opt<std::string> dateObs;       // start of the exposure as written
  Opt<std::string> session;       // night of the observation, YYYY-MM-DD
  Opt<std::string> bayerPattern;  // upper case
  Opt<double> exposure;           // s
  Opt<double> sensorTemp;         // °C
  Opt<double> setTemp;            // °C
  Opt<double> gain;               // the camera's gain setting
  Opt<double> iso;
  Opt<double> pixelSizeX;   // µm
  Opt<double> pixelSizeY;   // µm
  Opt<double> focalLength;  // mm
  Opt<double> aperture;     // mm
  Opt<double> imageScale;   // arcseconds per pixel
  Opt<uint32_t> binningX;
  Opt<uint32_t> binningY;
  Opt<uint32_t> offset;  // camera offset / black level
  Opt<double> ra;        // degrees, 0..360
  Opt<double> dec;       // degrees, -90..90
  Opt<double> airmass;
  Opt<double> hfr;
  Opt<double> fwhm;
  Opt<double> rmsArcsec;
  uint64_t width = 0;
  uint64_t height = 0;
  uint32_t channels = 0;
  uint32_t bitsPerSample = 0;
  std::string sampleFormat;
  std::string colorSpace;
  std::string compression;  // "none", or the codec name with "+sh" when byte-shuffled
  std::string container;
  int32_t imageCount = 0;
  uint64_t planes = 0;  // a cube shown by its first plane: how many it has
  // A capture of many frames (SER), shown by one of them.
  Opt<uint64_t> frames;      // whole frames in the file
  Opt<uint64_t> shownFrame;  // from 1
  Opt<double> duration;      // s, from the first frame's timestamp to the last one's
  Opt<double> frameRate;     // frames per second over that time
  Opt<uint32_t> depth;       // significant bits of a sample
  Opt<std::string> colour;   // the colour layout as the capture declares it
  bool cutShort = false;     // the file ends before the frames its header counts
  // The shown frame was chosen as the sharpest of sharpestOf frames scored, of
  // sampledFrames sampled (more when the time ran out); absent when not chosen so.
  Opt<uint32_t> sharpestOf;
  uint32_t sampledFrames = 0;

  // Display texts; empty when the value is absent.
  std::string raText() const;       // "HH MM SS.ss"
  std::string decText() const;      // "+DD MM SS.s"
  std::string dimensions() const;   // "W x H", or "W x H, plane 1 of N" for a cube
  std::string binningText() const;  // "XxY"
};

// Never fails: a source that is missing or does not parse is passed over.
Metadata extractMetadata(const ImageDesc& desc);

// "[+-]f1[ :]f2[ :]f3" as f1 + f2/60 + f3/3600; false when empty or a field is no number.
bool parseSexagesimal(const std::string& text, double& out);
// Hours when written with ':' or blanks, else degrees; result in 0..360. out unchanged on failure.
bool parseRaKeyword(const std::string& text, double& out);
// Degrees within -90..90. out unchanged on failure.
bool parseDecKeyword(const std::string& text, double& out);
// The observing night of a "YYYY-MM-DD[Thh...]" time: the date changes at noon.
bool sessionDateFrom(const std::string& time, std::string& out);

}  // namespace sv
