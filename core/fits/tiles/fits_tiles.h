// Tile-compressed FITS images (a binary table with ZIMAGE = T): the table's description and
// a reader that presents the image as an uncompressed data area. The codecs, the table and
// one tile's decoding have headers of their own beside it, for this room and its tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/base/large_buffer.h"
#include "core/base/status.h"
#include "core/io/reader.h"

namespace sv {

class WorkerPool;

enum class TileCodec : uint32_t {
  Rice = 0,
  Gzip1 = 1,
  Gzip2 = 2,
  Hcompress = 3,
  Plio = 4,
  None = 5
};

// How floating-point tiles were turned into integers; None: integer image or raw floats.
enum class Quantize : uint32_t { None = 0, NoDither = 1, Dither1 = 2, Dither2 = 3 };

// A column of the table: a heap descriptor (P 32-bit, Q 64-bit) or a scalar.
struct TileColumn {
  bool present = false;
  uint64_t offset = 0;  // within a table row
  char type = 0;        // element type: B I J K E D
  bool heap = false;
  bool wide = false;  // Q descriptor
};

struct TiledImage {
  int32_t zbitpix = 0;
  uint32_t naxis = 0;
  uint64_t naxes[3] = {1, 1, 1};
  uint64_t tile[3] = {1, 1, 1};
  uint64_t tiles[3] = {1, 1, 1};  // tiles along each axis
  TileCodec codec = TileCodec::Rice;
  uint32_t riceBlock = 32;
  uint32_t riceBytes = 0;  // bytes per value in a Rice stream
  bool smooth = false;     // HCOMPRESS smoothing on decoding
  Quantize quantize = Quantize::None;
  int64_t dither0 = 1;
  bool hasBlank = false;  // ZBLANK keyword
  int64_t blank = 0;
  bool hasScale = false;  // ZSCALE / ZZERO keywords
  double scale = 1.0, zero = 0.0;
  // Subtracted from PLIO values: cfitsio writes the unsigned values of an image with the
  // unsigned offset (BZERO 2^15 or 2^31) there, as a run list holds no negative numbers.
  int64_t plioOffset = 0;
  TileColumn compressed, gzipped, uncompressed, zscale, zzero, zblank;
  uint64_t tableOffset = 0;  // absolute offset of the table's first row
  uint64_t rowBytes = 0;     // NAXIS1
  uint64_t rows = 0;         // NAXIS2: one per tile
  uint64_t heapOffset = 0;   // absolute
  uint64_t heapBytes = 0;

  unsigned sampleBytes() const {
    return static_cast<unsigned>((zbitpix < 0 ? -zbitpix : zbitpix) / 8);
  }
  uint64_t imageBytes() const { return naxes[0] * naxes[1] * naxes[2] * sampleBytes(); }
};

// A card of a table header as written (value with its quotes).
struct TableCard {
  std::string name, value;
};

// Describes the compressed image of a BINTABLE header with ZIMAGE = T. naxis1, naxis2 and
// pcount are the table's; dataOffset is where its data area starts. NotRecognized when the
// table is not a compressed image, Unsupported for a kind not read, Malformed or Truncated
// when the description cannot hold.
Status describeTiledImage(const std::vector<TableCard>& cards, uint64_t naxis1, uint64_t naxis2,
                          uint64_t pcount, uint64_t dataOffset, uint64_t fileSize, TiledImage& out);

// The image's pixels as the data area of an uncompressed FITS image (big-endian samples of
// ZBITPIX; quantized floats as floats), decompressing only the tiles of the rows read.
class TiledImageReader final : public Reader {
 public:
  // budgetBytes (may be null) receives the compressed bytes read; memoryLimit bounds the
  // table, the decoded tiles kept and a whole decode.
  TiledImageReader(Reader& file, const TiledImage& image, uint64_t* budgetBytes,
                   uint64_t memoryLimit);
  ~TiledImageReader() override;

  // Reads the table; nothing else works before it returns Ok.
  Status init();
  // Threads for its tiles (this one counted), those that decode planned reads ahead and
  // those a whole decode is given; 0: computeWorkerThreads().
  void setThreads(unsigned threads) { threads_ = threads; }
  unsigned threads() const;
  uint64_t size() const override { return image_.imageBytes(); }
  bool read(uint64_t offset, void* dst, size_t len) override;
  // Once every tile is decoded, a read only copies: several threads may read at once.
  bool concurrentReads() const override { return static_cast<bool>(whole_); }
  // Until then the bands of planned reads are decoded ahead, on other threads.
  bool takesReadPlan() const override { return !whole_; }
  void planReads(const std::vector<uint64_t>& offsets, size_t len) override;
  // Decodes every tile now, on the pool's threads: for a frame that is read whole.
  // Canceled as soon as cancel (may be null) reads true between tiles.
  Status decodeAll(WorkerPool& pool, const std::atomic<bool>* cancel = nullptr);
  // Each tile is one row of one plane, and each band one tile high.
  bool rowTiles() const { return image_.tile[1] == 1 && image_.tile[2] == 1; }
  // Why the last read failed.
  Status lastError() const { return error_; }

 private:
  struct Band;
  struct Scratch;
  struct Ahead;
  // A band for read from those decoded ahead (bandBytes(band) at out); false when this
  // thread must decode it.
  bool fromAhead(uint64_t band, uint8_t* out);
  void queueAhead();  // under the Ahead's lock
  void aheadWorker();
  uint64_t bandOfOffset(uint64_t offset) const;
  // Where a band starts in the image (row within its planes, plane) and its clipped size.
  struct BandShape {
    uint64_t firstRow, firstPlane, rows, planes;
  };
  BandShape bandShape(uint64_t band) const;
  uint64_t bandBytes(uint64_t band) const;
  // The band's rows at dst: from those decoded ahead, or decoded here. False (error_ set)
  // when it cannot be decoded.
  bool bandInto(uint64_t band, uint8_t* dst);
  bool cached(uint64_t band) const;
  const uint8_t* bandRows(uint64_t band);
  Status decodeBand(uint64_t band, const uint8_t* heap, uint8_t* dst, Scratch& scratch);
  Status decodeWholeBand(uint64_t band, const uint8_t* heap, uint8_t* whole, Scratch& scratch);

  Reader& file_;
  TiledImage image_;
  uint64_t* budget_;
  uint64_t memoryLimit_;
  std::vector<uint8_t> table_;
  LargeBuffer whole_;  // every tile, after decodeAll
  std::vector<std::unique_ptr<Band>> cache_;
  std::unique_ptr<Scratch> scratch_;
  uint64_t cacheBytes_ = 0;
  uint64_t useClock_ = 0;
  Status error_ = Status::Ok;
  unsigned threads_ = 0;
  std::unique_ptr<Ahead> ahead_;  // last: its threads stop before the rest goes
};

}  // namespace sv
