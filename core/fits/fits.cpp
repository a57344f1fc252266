#include "core/fits/fits.h"

#include <array>
#include <bitset>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "core/base/failure.h"
#include "core/fits/tiles/fits_tiles.h"

namespace sv {

namespace {

constexpr uint64_t kBlockBytes = 2880;  // every header and data area occupies whole blocks
constexpr size_t kCardBytes = 80;
constexpr size_t kCardsPerBlock = 36;
constexpr uint32_t kMaxAxes = 999;  // NAXIS is accepted below 1000

// What one header says, gathered card by card.
struct HduState {
  int32_t bitpix = 0;
  uint32_t naxis = 0;
  bool naxisSeen = false;
  std::array<uint64_t, kMaxAxes> axes{};  // NAXIS1..NAXIS999
  std::bitset<kMaxAxes> axisSeen;
  double bzero = 0.0;
  double bscale = 1.0;
  uint64_t pcount = 0;
  uint64_t gcount = 1;
  bool groupCountsValid = true;  // PCOUNT and GCOUNT, where given, are sizes
  bool simpleSeen = false;
  bool extensionSeen = false;
  bool isImage = false;
  bool isBinTable = false;
  std::vector<Keyword> keywords;
  std::vector<TableCard> tableCards;  // T... and Z... cards of an extension, as written
};

// A usable image found during the walk.
struct Hdu {
  int32_t bitpix = 0;
  uint32_t naxis = 0;
  uint64_t naxes[3] = {0, 0, 0};
  double bzero = 0.0;
  double bscale = 1.0;
  uint64_t dataOffset = 0;
  uint64_t dataBytes = 0;
  uint64_t headerStart = 0;
  std::shared_ptr<const TiledImage> tiles;  // a tile-compressed image
};

bool isEndCard(const char* card) {
  return memcmp(card, "END     ", 8) == 0;
}

bool isValidBitpix(int32_t bitpix) {
  switch (bitpix) {
    case 8:
    case 16:
    case 32:
    case 64:
    case -32:
    case -64: return true;
    default: return false;
  }
}

uint64_t bitpixBytes(int32_t bitpix) {
  int64_t bits = bitpix;
  return static_cast<uint64_t>(bits < 0 ? -bits : bits) / 8;
}

// "NAXISn" with n in 1..999 written without leading zeros.
bool axisNumber(Span key, uint32_t& n) {
  if (key.size < 6 || key.size > 8 || memcmp(key.data, "NAXIS", 5) != 0) return false;
  if (key.data[5] == '0') return false;
  for (size_t i = 5; i < key.size; ++i)
    if (key.data[i] < '0' || key.data[i] > '9') return false;
  uint32_t v = 0;
  if (!parseU32(Span(key.data + 5, key.size - 5), v) || v > kMaxAxes) return false;
  n = v;
  return true;
}

// A non-finite scaling would turn every sample into inf or NaN: treat it as absent.
void readScaling(Span v, double& out) {
  double d = 0.0;
  if (parseDouble(v, d) && std::isfinite(d)) out = d;
}

void applyCard(const Card& card, HduState& st) {
  Span key = trim(card.keyword);
  const Span& v = card.value;
  uint32_t axis = 0;
  if (key.equals("SIMPLE")) {
    st.simpleSeen = true;
  } else if (key.equals("BITPIX")) {
    int64_t bits = 0;
    if (parseI64(v, bits)) st.bitpix = static_cast<int32_t>(static_cast<uint32_t>(bits));
  } else if (key.equals("NAXIS")) {
    uint64_t n = 0;
    if (parseU64(v, n) && n <= kMaxAxes) {
      st.naxis = static_cast<uint32_t>(n);
      st.naxisSeen = true;
    }
  } else if (axisNumber(key, axis)) {
    uint64_t n = 0;
    if (parseU64(v, n)) {
      st.axes[axis - 1] = n;
      st.axisSeen.set(axis - 1);
    }
  } else if (key.equals("BZERO")) {
    readScaling(v, st.bzero);
  } else if (key.equals("BSCALE")) {
    readScaling(v, st.bscale);
  } else if (key.equals("PCOUNT")) {
    if (!parseU64(v, st.pcount)) st.groupCountsValid = false;
  } else if (key.equals("GCOUNT")) {
    if (!parseU64(v, st.gcount)) st.groupCountsValid = false;
  } else if (key.equals("XTENSION")) {
    st.extensionSeen = true;
    st.isImage = v.size >= 7 && memcmp(v.data, "'IMAGE", 6) == 0;
    st.isBinTable = v.size >= 10 && memcmp(v.data, "'BINTABLE", 9) == 0;
  }
}

constexpr size_t kMaxTableCards = 8192;  // 999 columns of a few cards each, and the Z cards

// The cards a compressed image table is described by; blank-padded keys are trimmed.
void keepTableCard(const Card& card, HduState& st) {
  Span key = trim(card.keyword);
  if (key.size == 0 || (key.data[0] != 'T' && key.data[0] != 'Z')) return;
  if (st.tableCards.size() >= kMaxTableCards) return;
  st.tableCards.push_back({key.str(), card.value.str()});
}

// The compressed image's header as the image's own: the table's structure goes, its Z
// keywords take the names they stand for.
std::vector<Keyword> imageKeywords(std::vector<Keyword> in) {
  static const char* const kDropped[] = {"XTENSION", "BITPIX",   "NAXIS",   "NAXIS1", "NAXIS2",
                                         "PCOUNT",   "GCOUNT",   "TFIELDS", "THEAP",  "ZIMAGE",
                                         "ZCMPTYPE", "ZQUANTIZ", "ZDITHER0"};
  static const char* const kDroppedPrefixes[] = {"TTYPE", "TFORM", "TDIM",
                                                 "ZTILE", "ZNAME", "ZVAL"};
  static const char* const kRenamed[][2] = {
      {"ZSIMPLE", "SIMPLE"}, {"ZTENSION", "XTENSION"}, {"ZBITPIX", "BITPIX"},
      {"ZNAXIS", "NAXIS"},   {"ZPCOUNT", "PCOUNT"},    {"ZGCOUNT", "GCOUNT"},
      {"ZEXTEND", "EXTEND"}, {"ZHECKSUM", "CHECKSUM"}, {"ZDATASUM", "DATASUM"}};
  std::vector<Keyword> out;
  out.reserve(in.size());
  for (Keyword& k : in) {
    bool drop = false;
    for (const char* d : kDropped) drop = drop || k.name == d;
    for (const char* d : kDroppedPrefixes) drop = drop || k.name.rfind(d, 0) == 0;
    if (drop) continue;
    for (const auto& r : kRenamed)
      if (k.name == r[0]) k.name = r[1];
    if (k.name.size() > 6 && k.name.rfind("ZNAXIS", 0) == 0) k.name.erase(0, 1);
    out.push_back(std::move(k));
  }
  return out;
}

void storeKeyword(const Card& card, size_t maxKeywords, HduState& st, size_t& budget) {
  if (st.keywords.size() >= maxKeywords || budget == 0) return;
  Keyword k;
  auto take = [&budget](Span s, std::string& dst) {
    size_t n = s.size < budget ? s.size : budget;
    dst.assign(s.data ? s.data : "", n);
    budget -= n;
  };
  take(card.keyword, k.name);
  take(card.value, k.value);
  take(card.comment, k.comment);
  st.keywords.push_back(std::move(k));
}

// The axes that make the image: NAXIS without trailing axes of length 1 (a radio cube's
// Stokes axis of one plane), never fewer than two.
uint32_t imageAxes(const HduState& st) {
  uint32_t n = st.naxis;
  while (n > 2 && st.axisSeen.test(n - 1) && st.axes[n - 1] == 1) --n;
  return n;
}

// |BITPIX|/8 * NAXIS1 * ... for the image's axes, 1..3 of them only; false (0 bytes) for
// anything else. This sizes the image itself.
bool imageBytes(const HduState& st, uint64_t& out) {
  const uint32_t axes = imageAxes(st);
  if (axes < 1 || axes > 3 || bitpixBytes(st.bitpix) == 0) return false;
  uint64_t bytes = bitpixBytes(st.bitpix);
  for (uint32_t i = 0; i < axes; ++i)
    if (st.axes[i] == 0 || mulOverflows(bytes, st.axes[i], bytes)) return false;
  out = bytes;
  return true;
}

// The size of the whole data area: |BITPIX|/8 * GCOUNT * (PCOUNT + NAXIS1 * ... * NAXISn),
// PCOUNT and GCOUNT for extensions only. A binary table with a heap (every tile-compressed
// image) is longer than its axes say. False when the header does not tell the size.
bool dataAreaBytes(const HduState& st, bool extension, uint64_t& out) {
  if (!isValidBitpix(st.bitpix)) return false;
  if (extension && (!st.naxisSeen || !st.groupCountsValid)) return false;
  uint64_t elements = 0;
  if (st.naxis > 0) {
    elements = 1;
    for (uint32_t i = 0; i < st.naxis; ++i) {
      if (!st.axisSeen.test(i)) return false;
      if (mulOverflows(elements, st.axes[i], elements)) return false;
    }
  }
  if (extension) {
    if (__builtin_add_overflow(elements, st.pcount, &elements)) return false;
    if (mulOverflows(elements, st.gcount, elements)) return false;
  }
  return !mulOverflows(elements, bitpixBytes(st.bitpix), out);
}

bool toFiniteFloat(double d, float& out) {
  if (!std::isfinite(d) || std::fabs(d) > static_cast<double>(FLT_MAX)) return false;
  out = static_cast<float>(d);
  return true;
}

// Maps the stored integer range onto 0..1 with BZERO and BSCALE folded in; floats keep
// their physical values. False when the result is not finite in single precision.
bool valueMapping(int32_t bitpix, double bscale, double bzero, float& scale, float& offset) {
  double s = bscale, o = bzero;
  if (bitpix > 0) {
    double rawMin = 0.0, rawMax = 0.0;
    switch (bitpix) {
      case 8:
        rawMin = 0.0;
        rawMax = 255.0;
        break;
      case 16:
        rawMin = -32768.0;
        rawMax = 32767.0;
        break;
      case 32:
        rawMin = -2147483648.0;
        rawMax = 2147483647.0;
        break;
      default:
        rawMin = -9223372036854775808.0;
        rawMax = 9223372036854775807.0;
        break;
    }
    double p1 = rawMin * bscale + bzero;
    double p2 = rawMax * bscale + bzero;
    if (!std::isfinite(p1) || !std::isfinite(p2)) return false;
    double lo = p1 < p2 ? p1 : p2;
    double hi = p1 < p2 ? p2 : p1;
    // Physical zero stays black: signed data with no offset is mostly non-negative sky.
    if (lo < 0.0 && hi > 0.0) lo = 0.0;
    if (hi > lo) {
      s = bscale / (hi - lo);
      o = (bzero - lo) / (hi - lo);
    }
  }
  float fs = 0.0f, fo = 0.0f;
  if (!toFiniteFloat(s, fs) || !toFiniteFloat(o, fo)) return false;
  scale = fs;
  offset = fo;
  return true;
}

SampleFormat formatOf(int32_t bitpix) {
  switch (bitpix) {
    case 8: return SampleFormat::UInt8;
    case 16: return SampleFormat::Int16;
    case 32: return SampleFormat::Int32;
    case 64: return SampleFormat::Int64;
    case -32: return SampleFormat::Float32;
    case -64: return SampleFormat::Float64;
    default: return SampleFormat::None;
  }
}

// An integral keyword value that is odd; false when absent, quoted or not a whole number.
bool isOddNumber(const ImageDesc& desc, const char* name) {
  double d = 0.0;
  if (!desc.keywordDouble(name, d) || !std::isfinite(d) || d != std::floor(d)) return false;
  return std::fmod(std::fabs(d), 2.0) == 1.0;
}

// BAYERPAT (or COLORTYP) describes the picture top row first. The decoder applies the
// pattern in file order, so fold in the Bayer offsets and the row order here.
void readColorFilter(ImageDesc& desc) {
  const Keyword* k = desc.findKeyword("BAYERPAT");
  if (!k) k = desc.findKeyword("COLORTYP");

  std::string rowOrder = desc.keywordValue("ROWORDER", "");
  desc.bottomUp = Span(rowOrder.data(), rowOrder.size()).equalsNoCase("BOTTOM-UP");

  if (!k) return;
  Span v = trim(Span(k->value.data(), k->value.size()));
  if (v.size >= 2 && v.data[0] == '\'' && v.data[v.size - 1] == '\'')
    v = trim(Span(v.data + 1, v.size - 2));
  if (v.size != 4) return;
  char p[4];
  for (size_t i = 0; i < 4; ++i) {
    char c = v.data[i];
    p[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  bool swapColumns = isOddNumber(desc, "XBAYROFF");
  bool swapRows = isOddNumber(desc, "YBAYROFF");
  // Bottom row first: file row 0 is picture row height-1, of the other pattern row
  // parity when the height is even.
  if (desc.bottomUp && desc.image.height % 2 == 0) swapRows = !swapRows;
  if (swapColumns) {
    std::swap(p[0], p[1]);
    std::swap(p[2], p[3]);
  }
  if (swapRows) {
    std::swap(p[0], p[2]);
    std::swap(p[1], p[3]);
  }
  desc.cfaPattern.assign(p, 4);
  desc.cfaWidth = 2;
  desc.cfaHeight = 2;
}

}  // namespace

bool parseCard(const char* card, Card& out) {
  if (!card) return false;
  size_t keyLength = 8;
  while (keyLength > 0 && card[keyLength - 1] == ' ') --keyLength;
  if (keyLength == 0) return false;
  if (card[8] != '=' || card[9] != ' ') return false;

  // A '/' outside a quoted string ends the value; '' inside a string is one quote.
  size_t stop = kCardBytes;
  bool inString = false;
  for (size_t i = 10; i < kCardBytes; ++i) {
    char c = card[i];
    if (inString) {
      if (c != '\'' || i == kCardBytes - 1) continue;
      if (card[i + 1] == '\'') {
        ++i;
        continue;
      }
      inString = false;
    } else if (c == '\'') {
      inString = true;
    } else if (c == '/') {
      stop = i;
      break;
    }
  }
  out.keyword = Span(card, keyLength);
  out.value = trim(Span(card + 10, stop - 10));
  out.comment = stop < kCardBytes - 1 ? trim(Span(card + stop + 1, kCardBytes - 1 - stop)) : Span();
  return true;
}

bool isFitsPrimaryCard(const char* card, size_t size) {
  if (size < kCardBytes || memcmp(card, "SIMPLE  =", 9) != 0) return false;
  Card c;
  if (!parseCard(card, c) || c.value.size != 1) return false;
  return (c.value.data[0] & ~0x20) == 'T';
}

bool looksLikeFits(Reader& r) {
  if (r.size() < kBlockBytes) return false;
  char card[kCardBytes];
  if (r.readChecked(0, card, sizeof card) != Status::Ok) return false;
  return isFitsPrimaryCard(card, sizeof card);
}

namespace {

// Why a header that holds data gives no image, for the refusal when no header does; false
// for one without data (an empty primary, a table).
bool unusableReason(const HduState& st, const Limits& limits, uint32_t index, bool sized,
                    uint64_t dataBytes, uint64_t dataOffset, uint64_t fileSize) {
  if (st.naxis == 0 || (st.extensionSeen && !st.isImage)) return false;
  const unsigned hdu = index + 1;
  if (!isValidBitpix(st.bitpix)) {
    (void)failWith(Status::Unsupported, "BITPIX %d is not a FITS sample format", st.bitpix);
  } else if (st.naxis == 1) {
    (void)failWith(Status::Unsupported,
                   "header %u holds a one-dimensional array (NAXIS 1), not an image", hdu);
  } else if (imageAxes(st) > 3) {
    (void)failWith(Status::Unsupported,
                   "header %u has %u axes; Skyvane reads images of two or three", hdu, st.naxis);
  } else if (!sized) {
    (void)failWith(Status::Unsupported, "header %u has an axis of length 0", hdu);
  } else if (!limits.sidesFit(st.axes[0], st.axes[1])) {
    (void)failWith(Status::ResourceLimit,
                   "a %llu x %llu image is beyond the largest side Skyvane reads (%llu)",
                   static_cast<unsigned long long>(st.axes[0]),
                   static_cast<unsigned long long>(st.axes[1]),
                   static_cast<unsigned long long>(limits.maxImageSide));
  } else if (dataBytes > fileSize - dataOffset) {
    (void)failWith(Status::Truncated,
                   "the file ends at byte %llu, but the image's data run to byte %llu",
                   static_cast<unsigned long long>(fileSize),
                   static_cast<unsigned long long>(dataOffset + dataBytes));
  } else {
    return false;
  }
  return true;
}

// Reads the header that starts at offset, card by card, into st; offset is left at the data
// area. ResourceLimit past the header block limit, Malformed when the file ends before END.
Status readHeaderCards(Reader& r, const Limits& limits, uint32_t index, uint64_t& offset,
                       HduState& st, size_t& budget) {
  const uint64_t fileSize = r.size();
  // One block at a time on the stack: a hostile header can claim any length.
  char block[kBlockBytes];
  uint32_t blocks = 0;
  for (;;) {
    if (blocks == limits.maxHeaderBlocks)
      return failWith(Status::ResourceLimit, "header %u is longer than %u blocks of cards",
                      index + 1, limits.maxHeaderBlocks);
    // A header that runs into the end of the file has no END.
    if (offset > fileSize || fileSize - offset < kBlockBytes)
      return failWith(Status::Malformed, "header %u has no END card (the file ends at byte %llu)",
                      index + 1, static_cast<unsigned long long>(fileSize));
    if (Status s = r.readChecked(offset, block, sizeof block); s != Status::Ok) return s;
    ++blocks;
    offset += kBlockBytes;
    for (size_t i = 0; i < kCardsPerBlock; ++i) {
      const char* card = block + i * kCardBytes;
      if (isEndCard(card)) return Status::Ok;
      Card c;
      if (!parseCard(card, c)) continue;  // blank, COMMENT, HISTORY, CONTINUE...
      applyCard(c, st);
      storeKeyword(c, limits.maxKeywords, st, budget);
      if (index > 0) keepTableCard(c, st);
    }
  }
}

// A compressed image stands in for the table that holds it; null when the table holds none
// within the limits.
std::shared_ptr<TiledImage> tiledImageOf(const HduState& st, const Limits& limits,
                                         uint64_t dataOffset, uint64_t fileSize) {
  if (!st.isBinTable || st.naxis != 2 || !st.groupCountsValid) return nullptr;
  auto t = std::make_shared<TiledImage>();
  if (describeTiledImage(st.tableCards, st.axes[0], st.axes[1], st.pcount, dataOffset, fileSize,
                         *t) != Status::Ok ||
      t->naxis <= 1)
    return nullptr;
  if (!limits.sidesFit(t->naxes[0], t->naxes[1])) {
    (void)failWith(Status::ResourceLimit,
                   "a %llu x %llu image is beyond the largest side Skyvane reads (%llu)",
                   static_cast<unsigned long long>(t->naxes[0]),
                   static_cast<unsigned long long>(t->naxes[1]),
                   static_cast<unsigned long long>(limits.maxImageSide));
    return nullptr;
  }
  if (t->codec == TileCodec::Plio && st.bscale == 1.0 && (t->zbitpix == 16 || t->zbitpix == 32) &&
      st.bzero == std::ldexp(1.0, t->zbitpix - 1))
    t->plioOffset = int64_t{1} << (t->zbitpix - 1);
  return t;
}

// The image a header holds, plain or tile-compressed; none, with why set for the first
// header whose data give no image, otherwise. dataBytes: the plain image's size (0 unknown).
std::optional<Hdu> imageOf(const HduState& st, const Limits& limits, uint32_t index,
                           uint64_t dataOffset, uint64_t dataBytes, uint64_t fileSize,
                           FailureNote& why) {
  clearFailure();
  Hdu h;
  h.bzero = st.bzero;
  h.bscale = st.bscale;
  h.dataOffset = dataOffset;
  if (std::shared_ptr<TiledImage> tiles = tiledImageOf(st, limits, dataOffset, fileSize)) {
    h.bitpix = tiles->zbitpix;
    h.naxis = tiles->naxis;
    for (size_t i = 0; i < 3; ++i) h.naxes[i] = tiles->naxes[i];
    h.dataBytes = tiles->imageBytes();
    h.tiles = std::move(tiles);
    return h;
  }
  // A compressed image table that is not one we read says so.
  if (why.status == Status::Ok && currentFailure().status != Status::Ok) why = currentFailure();
  const bool sized = dataBytes != 0;
  const uint32_t axes = imageAxes(st);
  const bool usable = sized && axes > 1 && limits.sidesFit(st.axes[0], st.axes[1]) &&
                      (axes == 2 || st.axes[2] >= 1) && isValidBitpix(st.bitpix) &&
                      (!st.extensionSeen || st.isImage) && dataBytes <= fileSize - dataOffset;
  if (!usable) {
    if (why.status == Status::Ok &&
        unusableReason(st, limits, index, sized, dataBytes, dataOffset, fileSize))
      why = currentFailure();
    return std::nullopt;
  }
  h.bitpix = st.bitpix;
  h.naxis = axes;
  for (size_t i = 0; i < 3; ++i) h.naxes[i] = i < axes ? st.axes[i] : 0;
  h.dataBytes = dataBytes;
  return h;
}

// Where the next header starts: past the whole data area, padded to a block. False when the
// walk ends here: an extension whose size the header does not tell, or no room for another
// header. A primary header of unknown size is taken to have the image's size.
bool nextHeaderStart(const HduState& st, bool extension, uint64_t dataOffset, uint64_t dataBytes,
                     uint64_t fileSize, uint64_t& next) {
  uint64_t areaBytes = 0;
  if (!dataAreaBytes(st, extension, areaBytes)) {
    if (extension) return false;
    areaBytes = dataBytes;
  }
  uint64_t padded = 0;
  uint64_t rest = areaBytes % kBlockBytes;
  if (__builtin_add_overflow(areaBytes, rest ? kBlockBytes - rest : 0, &padded)) return false;
  if (__builtin_add_overflow(dataOffset, padded, &next)) return false;
  return next <= fileSize - kBlockBytes;
}

// The largest picture; equal areas keep the earlier one. Null when every area overflows.
const Hdu* largestHdu(const std::vector<Hdu>& usable) {
  const Hdu* chosen = nullptr;
  uint64_t bestArea = 0;
  for (const Hdu& h : usable) {
    uint64_t area = 0;
    if (mulOverflows(h.naxes[0], h.naxes[1], area)) continue;
    if (!chosen || area > bestArea) {
      chosen = &h;
      bestArea = area;
    }
  }
  return chosen;
}

// Whether CTYPE3 says the third axis is something other than colour (frequency, velocity,
// wavelength, Stokes parameters, detector chips...): any name but one of colour. No CTYPE3
// says nothing.
bool namesOtherThanColour(const ImageDesc& desc) {
  std::string type = desc.keywordValue("CTYPE3", "");
  for (char& ch : type)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  if (type.empty()) return false;
  return type.find("RGB") == std::string::npos && type.rfind("COLOR", 0) != 0 &&
         type.rfind("COLOUR", 0) != 0;
}

// The pixel block of the chosen header, checked against the file. A cube of more planes
// than colour or a few channels (spectral planes, a time series), or whose third axis is
// named as something else than colour, is shown by its first plane.
Status describeImage(const Hdu& chosen, uint64_t fileSize, const Limits& limits, ImageDesc& desc) {
  PixelBlock& img = desc.image;
  img.width = chosen.naxes[0];
  img.height = chosen.naxes[1];
  const uint64_t planes = chosen.naxis == 3 ? chosen.naxes[2] : 1;
  const bool firstPlane = planes > limits.maxChannels || (planes > 1 && namesOtherThanColour(desc));
  img.channels = firstPlane ? 1 : static_cast<uint32_t>(planes);
  if (firstPlane) desc.planes = planes;
  img.sampleFormat = formatOf(chosen.bitpix);
  img.colorSpace = img.channels > 2 ? ColorSpace::RGB : ColorSpace::Gray;
  img.byteOrder = 1;
  img.location = Location::Attachment;
  img.position = chosen.tiles ? 0 : chosen.dataOffset;  // tiles: within the decompressed image
  img.size = chosen.dataBytes;
  img.tiles = chosen.tiles;
  desc.headerBytes = chosen.dataOffset - chosen.headerStart;
  if (!valueMapping(chosen.bitpix, chosen.bscale, chosen.bzero, img.scale, img.offset) &&
      !valueMapping(chosen.bitpix, 1.0, 0.0, img.scale, img.offset)) {
    img.scale = 1.0f;
    img.offset = 0.0f;
  }
  readColorFilter(desc);

  if (img.width == 0 || img.height == 0 || img.channels == 0 ||
      img.sampleFormat == SampleFormat::None)
    return failWith(Status::Malformed, "the image's header has no size or sample format");
  uint64_t bytes = 0;
  if (!img.expectedBytes(bytes)) return failWith(Status::ResourceLimit, "the image is too large");
  if (!img.tiles && bytes > fileSize - img.position)
    return failWith(Status::Truncated,
                    "the file ends at byte %llu, but the image's data run to byte %llu",
                    static_cast<unsigned long long>(fileSize),
                    static_cast<unsigned long long>(img.position + bytes));
  return Status::Ok;
}

}  // namespace

Status readFitsHeader(Reader& r, ImageDesc& desc) {
  return readFitsHeader(r, desc, Limits());
}

Status readFitsHeader(Reader& r, ImageDesc& desc, const Limits& limits) {
  desc = ImageDesc();
  desc.container = Container::Fits;
  const uint64_t fileSize = r.size();
  if (fileSize < kBlockBytes) return Status::NotRecognized;

  std::vector<Hdu> usable;
  FailureNote why;  // of the first header with data that gives no image
  size_t budget = limits.maxTextBytes;
  uint64_t headerStart = 0;
  for (uint32_t index = 0; index < limits.maxHdus; ++index) {
    HduState st;
    uint64_t dataOffset = headerStart;
    if (Status s = readHeaderCards(r, limits, index, dataOffset, st, budget); s != Status::Ok) {
      // An earlier header's fault is what put the walk off its track.
      if (why.status != Status::Ok) return failWith(s, "%s", why.text);
      return s;
    }
    if (index == 0 && !st.simpleSeen)
      return failWith(Status::NotRecognized, "not a FITS, XISF, SER or project file");

    uint64_t dataBytes = 0;
    if (!imageBytes(st, dataBytes)) dataBytes = 0;
    if (std::optional<Hdu> h = imageOf(st, limits, index, dataOffset, dataBytes, fileSize, why)) {
      h->headerStart = headerStart;
      if (usable.empty())
        desc.keywords = h->tiles ? imageKeywords(std::move(st.keywords)) : std::move(st.keywords);
      usable.push_back(*h);
    }

    if (!nextHeaderStart(st, index > 0, dataOffset, dataBytes, fileSize, headerStart)) break;
  }

  desc.imageCount = static_cast<int32_t>(usable.size());
  if (usable.empty()) {
    if (why.status == Status::Ok)
      return failWith(Status::Unsupported, "the FITS file holds no image");
    // The walk's refusal stays Unsupported, whatever the first header's fault was.
    return failWith(Status::Unsupported, "%s", why.text);
  }
  const Hdu* chosen = largestHdu(usable);
  if (!chosen) return failWith(Status::Unsupported, "the FITS file holds no image");
  return describeImage(*chosen, fileSize, limits, desc);
}

}  // namespace sv
