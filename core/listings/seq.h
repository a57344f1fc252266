// Siril sequence files (.seq): the frames of a session with their selection,
// registration and statistics, and their text listing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/status.h"
#include "core/io/reader.h"

namespace sv {

struct SeqFrame {
  int32_t index = 0;  // image number as written
  bool included = false;
  bool hasReg = false;  // the registration values below are present
  double fwhm = 0;
  double wfwhm = 0;
  double roundness = 0;
  double background = 0;
  int32_t stars = 0;
  bool hasMedian = false;
  double median = 0;
  bool hasNoise = false;
  double noise = 0;
};

struct SeqDoc {
  std::string name;
  int32_t declaredCount = 0;
  uint32_t selectedCount = 0;
  int32_t version = 0;
  char type = 0;  // 'S' SER video, 'F' FITS cube, 'A' film, else separate FITS files
  int32_t layers = 0;
  std::vector<SeqFrame> frames;
  // Layer merged into frames: 0-2, 3 for the all-layers entry, -1 none, -2 registration
  // data in a format older than version 4 (not read).
  int32_t regLayer = -1;
  bool partial = false;  // more image lines than kept; the rest was dropped

  bool registered() const;
  std::string typeName() const;
  // Median over the selected frames with registration; false when there are none.
  bool medianFwhm(double& out) const;
  bool medianStars(double& out) const;
};

// Content test on the first 4096 bytes.
bool isSirilSeq(Reader& r);
// Resets doc, then parses the whole file. On any failure doc is left at its defaults.
Status readSirilSeq(Reader& r, SeqDoc& doc);
// Every line ends with CR LF.
std::string formatSeqListing(const SeqDoc& doc);

// The content test on a byte range (exposed for testing).
bool looksSiril(const char* begin, const char* end);

}  // namespace sv
