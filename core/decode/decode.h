// The decode driver: an opened image becomes a small stretched 8-bit RGB picture within a
// time and byte budget, reading only as many rows as the budget allows.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "core/base/limits.h"
#include "core/base/status.h"
#include "core/image/image_desc.h"
#include "core/image/rgb8_image.h"
#include "core/io/reader.h"
#include "core/pixels/classify.h"
#include "core/pixels/stretch.h"

namespace sv {

struct DecodeOptions {
  uint32_t maxSize = 256;  // longest side of the output; 0 is taken as 1
  // A picture of an image more than 16 : 1 (a spectrum) is at least this many pixels across
  // (at most maxSize), its rows or columns repeated; 0 keeps the aspect whatever it is.
  uint32_t minShortSide = 16;
  float peakBlend = 0.0f;  // how much of each cell's brightest value is blended in
  float lowFactor = 1.0f;  // noise thresholds of the peak blend
  float highFactor = 2.0f;
  StretchOptions stretch;
  bool forceMono = false;               // never produce colour
  CfaMode cfaMode = CfaMode::Declared;  // which one-channel images are read as a mosaic
  bool allowThumbnail = true;           // an embedded thumbnail may be used
  uint32_t passLimit = 0;        // 0: passes continue while the budget allows; n: up to n passes
  bool completePartial = false;  // rebuild a partly read picture from the rows it has
  bool forceThumbnail = false;   // use the embedded thumbnail whatever its size
  uint64_t reducerMemoryLimit = Limits().reducerMemoryBytes;
  uint64_t blockByteLimit = Limits().maxBlockBytes;
  uint32_t rowGroup = 0;  // rows read together per band and pass; 0 adaptive (1 or 3)
  bool fileOrder = true;  // read every row in file order when the budget holds them all
  uint32_t threads =
      0;  // threads for a file-order read; 0: defaultWorkerThreads() for large blocks
};

// Owned by the caller; bytesRead carries over when one budget serves several decodes.
struct Budget {
  uint32_t timeMs = 0;                        // measured from start
  uint64_t maxBytes = 0;                      // pixel-row bytes; 0 = no byte limit
  const std::atomic<bool>* cancel = nullptr;  // may be null
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  uint64_t bytesRead = 0;  // the decoder adds every row it reads
};

// Report of a decode that got as far as resolving the picture.
struct DecodeInfo {
  uint64_t srcWidth = 0;  // of the block read
  uint64_t srcHeight = 0;
  uint32_t channels = 0;
  uint64_t bytesRead = 0;   // row bytes this decode read (the budget keeps the total)
  uint32_t rowsRead = 0;    // stored rows read
  uint32_t elapsedMs = 0;   // since Budget::start
  bool subsampled = false;  // fewer rows per band were read than the band holds
  bool exhausted = false;   // the budget ran out
  // The clock shaped the picture: the time budget or the source's measured pace made the
  // decode read other rows than a run with time to spare would have. A byte budget alone
  // never sets it, so an unhurried picture is the same on any machine.
  bool hurried = false;
  uint32_t outputRowsDone = 0;  // output rows visited in the first pass
  uint32_t passes = 0;          // passes that read rows
  uint32_t setupMs = 0;         // from Budget::start to the first row read
  bool completed = false;       // the partly read picture was rebuilt from its rows
  bool usedThumbnail = false;
  bool cfa = false;         // read as a colour-filter mosaic
  bool fromMemory = false;  // pixel bytes were decoded into memory first
  StretchParams stretch;
  float peakBlend = 0.0f;  // the blend strength the reducer applied
  bool fileOrder = false;  // the rows after the first few were read in file order
  uint32_t threads = 0;    // threads that read and reduced them (0: none in file order)
};

// Ok with out filled; TimeBudget with a usable picture cut short by the budget; otherwise
// an error and out is not meaningful. Canceled when budget.cancel reads true before a
// batch of rows. info (may be null) is written when the picture was resolved.
Status decodeThumbnail(Reader& reader, const ImageDesc& desc, const DecodeOptions& opts,
                       Budget& budget, Rgb8Image& out, DecodeInfo* info);

// Exposed for testing: the pacing arithmetic of the first pass.

// Time for reading rows: 85 % of the budget less the setup time, never under a quarter of
// the budget (signed, so a long setup cannot wrap around).
int64_t readingAllowanceMs(uint32_t timeMs, uint32_t setupMs);

struct PassPace {
  int64_t allowanceUs = 0;    // reading allowance
  int64_t usedUs = 0;         // time used since reading began
  uint64_t stepsDone = 0;     // output-row steps read so far
  uint64_t byteBudget = 0;    // 0: no byte limit
  uint64_t bytesRead = 0;     // budget bytes consumed so far
  uint64_t bytesPerStep = 0;  // bytes one output-row step reads
};

// How many output rows to advance after visiting a row of the first pass, when `remaining`
// output rows are left counting the one just visited: 1 while the rest is affordable,
// otherwise enough to spread what is affordable over the rest (never past the last row).
uint32_t firstPassAdvance(const PassPace& pace, uint32_t remaining);

}  // namespace sv
