// The description every container reader fills and every consumer reads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/base/alloc.h"
#include "core/base/limits.h"
#include "core/base/status.h"
#include "core/io/block_decompress.h"
#include "core/io/reader.h"

namespace sv {

struct TiledImage;

enum class Container : uint32_t { Unknown = 0, Xisf = 1, Fits = 2, LumoraProject = 3, Ser = 4 };

enum class SampleFormat : uint32_t {
  None = 0,
  UInt8 = 1,
  UInt16 = 2,
  UInt32 = 3,
  UInt64 = 4,
  Int8 = 5,
  Int16 = 6,
  Int32 = 7,
  Int64 = 8,
  Float32 = 9,
  Float64 = 10,
};

enum class ColorSpace : uint32_t { Gray = 0, RGB = 1, CIELab = 2 };

// Where a pixel block's bytes are.
enum class Location : uint32_t { Unset = 0, Attachment = 1, Inline = 2, Embedded = 3 };

// Where a pixel block's bytes are, and how they are compressed.
struct BlockRef : BlockCoding {
  Location location = Location::Unset;
  uint64_t position = 0;  // attachment: byte range in the file
  uint64_t size = 0;
  std::vector<uint8_t> data;  // inline/embedded: decoded bytes
};

struct PixelBlock : BlockRef {
  uint64_t width = 0;
  uint64_t height = 0;
  uint32_t channels = 0;
  SampleFormat sampleFormat = SampleFormat::None;
  ColorSpace colorSpace = ColorSpace::Gray;
  uint32_t byteOrder = 0;         // 0 little-endian, 1 big-endian
  bool interleaved = false;       // channels stored sample by sample (XISF "Normal"), not planar
  bool reversedChannels = false;  // colour stored blue first (SER BGR): the picture swaps back
  float scale = 1.0f;             // natural value mapping: raw * scale + offset
  float offset = 0.0f;
  // Set for a tile-compressed FITS image: the samples are read through a TiledImageReader
  // (position and size then address its decompressed bytes).
  std::shared_ptr<const TiledImage> tiles;
  // An uncompressed attachment's size bytes as the header already read them: the decode
  // reads its rows here rather than from the file again.
  std::shared_ptr<const ByteBuffer> held;

  // width * height * channels * bytesPerSample; false on overflow or unknown format.
  bool expectedBytes(uint64_t& out) const;
};

// Every dimension and the sample format are set; says nothing about the bytes.
bool isBlockReadable(const PixelBlock& b);

struct Keyword {
  std::string name, value, comment;  // value as written: FITS strings keep their quotes
};

struct Property {
  std::string id, type, value;
};

// A capture of many frames of which the picture shows one (a SER file).
struct FrameSeries {
  uint64_t count = 0;       // whole frames in the file; 0 for anything but a series
  uint64_t declared = 0;    // as the header says
  uint64_t shown = 0;       // index of the frame the image block holds, from 0
  uint32_t sampled = 0;     // frames sampled to choose it, the sharpest shown; 0: the middle
  uint32_t ranked = 0;      // of them, scored before the time ran out
  bool cutShort = false;    // the file ends before the declared frames do
  bool timed = false;       // first and last ticks are set
  uint64_t firstTicks = 0;  // UTC of the first and last frame, 100 ns since 0001-01-01
  uint64_t lastTicks = 0;
  uint32_t depth = 0;  // significant bits of a sample, as the samples show them
  std::string colour;  // the colour layout's name: "Mono", "RGGB", "RGB", "BGR", ...
};

struct ImageDesc {
  Container container = Container::Unknown;
  PixelBlock image;
  bool hasThumbnail = false;
  PixelBlock thumbnail;
  std::string cfaPattern;  // upper case, e.g. "RGGB"
  uint32_t cfaWidth = 0;
  uint32_t cfaHeight = 0;
  std::vector<Keyword> keywords;  // in file order
  std::vector<Property> properties;
  int32_t imageCount = 0;
  // Planes of a cube shown by its first alone (0: every plane is shown).
  uint64_t planes = 0;
  uint64_t headerBytes = 0;
  // Rows are stored bottom row first (FITS ROWORDER 'BOTTOM-UP'): the picture is shown
  // flipped. cfaPattern then already describes the rows in file order.
  bool bottomUp = false;
  // The file is one gzip stream of a FITS file: positions address the inflated bytes, which
  // the decoder reads through a GzipStreamReader.
  bool gzipped = false;
  FrameSeries frames;
  // A frame exposed for the eye already (a planetary capture): shown linearly over its
  // samples' full scale, never stretched, so a bright disk stays as bright on a black sky.
  bool displayLinear = false;

  // First keyword whose name matches ignoring ASCII case; null when none.
  const Keyword* findKeyword(const char* name) const;
  // First property whose id matches exactly.
  const Property* findProperty(const char* id) const;
  // Trimmed value with one pair of enclosing quotes removed (doubled quotes undone);
  // fallback (null: "") when there is no such keyword.
  std::string keywordValue(const char* name, const char* fallback) const;
  // parseDouble of the raw value; false when absent or not a number.
  bool keywordDouble(const char* name, double& out) const;
};

const char* containerName(Container c);
const char* sampleFormatName(SampleFormat f);
const char* colorSpaceName(ColorSpace c);
SampleFormat sampleFormatFromName(Span name);  // exact, case-sensitive; None when unknown
unsigned bytesPerSample(SampleFormat f);       // 0 for an unknown format
bool isSupportedFormat(SampleFormat f);
// The mapping of raw integer samples onto 0..1 (raw * scale + offset).
void naturalScale(SampleFormat f, float& scale, float& offset);

}  // namespace sv
