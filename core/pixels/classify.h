// What kind of frame a file holds, and how its colour-filter (Bayer) mosaic is laid out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/image/image_desc.h"

namespace sv {

// Which one-channel main images are shown in colour, as a colour-filter mosaic. The
// settings store the values as numbers ("automatic", "always colour", "always mono").
enum class CfaMode : uint8_t {
  Declared = 0,            // a pattern the header declares, except on calibration frames
  DeclaredOrDetected = 1,  // a declared pattern on any frame, else RGGB if the rows look mosaiced
  Never = 2,               // always grey
};

// True when IMAGETYP, or failing that FRAME, contains one of the lower-case words. The
// value is folded to lower case and blanks, '_' and '-' are dropped first, so "Flat Dark"
// and "DARK_FLAT" read like "flatdark"/"darkflat".
bool frameTypeContainsAny(const ImageDesc& desc, const char* const* words, size_t count);

// Dark, bias (zero) and dark-flat frames: no colour rendering in automatic mode.
bool isCalibrationFrame(const ImageDesc& desc);
// Dark, bias, zero and flat frames: the stretch is not weakened for them.
bool declaredNonPictorialFrame(const ImageDesc& desc);

// Decodes a 2x2 pattern ("RGGB", upper case only) into map[4] (0 red, 1 green, 2 blue) in
// reading order. True only for exactly one R, two G and one B; map may be partly written
// on failure.
bool cfaChannels(const std::string& pattern, int map[4]);

// Reads up to eight row pairs of a one-plane image stored at `position` in `src` (rows of
// block.width samples) and sets mosaic to whether the 2x2 cell positions differ in level by
// more than 2 %, as a colour-filter mosaic does. A block too small to probe, of an unknown
// sample format or with rows longer than the source is no mosaic (Ok). A failed read
// returns its status (Truncated, ReadError, ...), scratch that cannot be had
// ResourceLimit, a row that cannot be converted Unsupported; mosaic is false then.
Status looksLikeMosaic(Reader& src, uint64_t position, const PixelBlock& block, bool& mosaic);

// The colour-filter decision for a main image of one channel (the caller checks that and
// forceMono). Sets cfa; when it is set, map holds the channel map of the pattern to use.
// src/position locate the rows for the probe, whose failure is returned (cfa false).
Status chooseCfa(const ImageDesc& desc, CfaMode mode, Reader& src, uint64_t position, bool& cfa,
                 int map[4]);

}  // namespace sv
