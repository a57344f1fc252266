// The description every container reader fills and every consumer reads, and the
// dispatch that recognises the container.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/limits.h"
#include "core/reader.h"
#include "core/status.h"

namespace sv {

struct TiledImage;

enum class Container : uint32_t { Unknown = 0, Xisf = 1, Fits = 2, LumoraProject = 3 };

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

enum class Codec : uint32_t { None = 0, Zlib = 1, LZ4 = 2, LZ4HC = 3, Zstd = 4 };

// Where a pixel block's bytes are.
enum class Location : uint32_t { Unset = 0, Attachment = 1, Inline = 2, Embedded = 3 };

struct Subblock {
  uint64_t compressedSize = 0;
  uint64_t uncompressedSize = 0;
};

// The part of a pixel block that block decompression needs.
struct BlockRef {
  Location location = Location::Unset;
  uint64_t position = 0;  // attachment: byte range in the file
  uint64_t size = 0;
  std::vector<uint8_t> data;  // inline/embedded: decoded bytes
  Codec codec = Codec::None;
  bool byteShuffle = false;
  uint64_t uncompressedSize = 0;
  uint64_t itemSize = 1;
  std::vector<Subblock> subblocks;  // empty: one block
};

struct PixelBlock : BlockRef {
  uint64_t width = 0;
  uint64_t height = 0;
  uint32_t channels = 0;
  SampleFormat sampleFormat = SampleFormat::None;
  ColorSpace colorSpace = ColorSpace::Gray;
  uint32_t byteOrder = 0;    // 0 little-endian, 1 big-endian
  bool interleaved = false;  // channels stored sample by sample (XISF "Normal"), not planar
  float scale = 1.0f;        // natural value mapping: raw * scale + offset
  float offset = 0.0f;
  // Set for a tile-compressed FITS image: the samples are read through a TiledImageReader
  // (position and size then address its decompressed bytes).
  std::shared_ptr<const TiledImage> tiles;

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
  uint64_t headerBytes = 0;
  // Rows are stored bottom row first (FITS ROWORDER 'BOTTOM-UP'): the picture is shown
  // flipped. cfaPattern then already describes the rows in file order.
  bool bottomUp = false;
  // The file is one gzip stream of a FITS file: positions address the inflated bytes, which
  // the decoder reads through a GzipStreamReader.
  bool gzipped = false;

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
const char* codecName(Codec c);
SampleFormat sampleFormatFromName(Span name);  // exact, case-sensitive; None when unknown
unsigned bytesPerSample(SampleFormat f);       // 0 for an unknown format
bool isSupportedFormat(SampleFormat f);
// The mapping of raw integer samples onto 0..1 (raw * scale + offset).
void naturalScale(SampleFormat f, float& scale, float& offset);

// Recognises XISF, then FITS, then a Lumora project, and reads the header into desc
// (reset first). imageIndex selects an XISF image (-1: the reader's choice). Without
// limits, the defaults of Limits.
Status openImage(Reader& reader, ImageDesc& desc, int imageIndex);
Status openImage(Reader& reader, ImageDesc& desc, int imageIndex, const Limits& limits);

}  // namespace sv
