#include "core/xisf/xisf.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/base/alloc.h"
#include "core/base/byte_order.h"
#include "core/base/failure.h"

namespace sv {

namespace {

constexpr size_t kDecodeBuffer = 4096;  // one decoded value or text run, with terminator

// Splits at ':' into at most four pieces; text after a fourth ':' is dropped.
size_t splitPieces(Span s, Span (&out)[4]) {
  size_t count = 0;
  size_t start = 0;
  for (size_t i = 0; i <= s.size && count < 4; ++i) {
    if (i == s.size || s.data[i] == ':') {
      out[count++] = Span(s.data + start, i - start);
      start = i + 1;
    }
  }
  return count;
}

bool parseLocation(Span value, BlockRef& ref) {
  Span p[4];
  const size_t n = splitPieces(value, p);
  if (p[0].equals("attachment")) {
    if (n != 3) return false;
    uint64_t position = 0, size = 0;
    if (!parseU64(p[1], position) || !parseU64(p[2], size)) return false;
    ref.location = Location::Attachment;
    ref.position = position;
    ref.size = size;
    return true;
  }
  if (p[0].equals("inline")) {
    if (n >= 2 && !p[1].equals("base64")) return false;
    ref.location = Location::Inline;
    return true;
  }
  if (p[0].equals("embedded")) {
    ref.location = Location::Embedded;
    return true;
  }
  return false;
}

Status checkCarriedBytes(const BlockRef& b, uint64_t expected, uint64_t held);

// An attachment's range lies in the file and its size fits the pixels it must hold.
Status checkAttachment(const BlockRef& b, uint64_t expected, uint64_t fileSize) {
  if (b.position > fileSize || b.size > fileSize - b.position)
    return failWith(
        Status::Truncated, "the file ends at byte %llu, but the image's data run to byte %llu",
        static_cast<unsigned long long>(fileSize),
        static_cast<unsigned long long>(b.position) + static_cast<unsigned long long>(b.size));
  if (b.size == 0) return failWith(Status::Malformed, "the image's data block is empty");
  return checkCarriedBytes(b, expected, b.size);
}

// Bytes carried in the header (inline or embedded): with a codec the declared size must
// match; without one the decoded bytes must cover the pixels.
// held: the bytes there are (0: none decoded yet).
Status checkCarriedBytes(const BlockRef& b, uint64_t expected, uint64_t held) {
  if (b.codec != Codec::None && b.uncompressedSize != expected)
    return failWith(Status::Malformed,
                    "the compressed block holds %llu bytes, but the image needs %llu",
                    static_cast<unsigned long long>(b.uncompressedSize),
                    static_cast<unsigned long long>(expected));
  if (b.codec == Codec::None && held != 0 && held < expected)
    return failWith(Status::Malformed, "the image's data hold %llu bytes of the %llu it needs",
                    static_cast<unsigned long long>(held),
                    static_cast<unsigned long long>(expected));
  return Status::Ok;
}

// Base64 or hex text, fed one run at a time; whitespace between digits is allowed.
class TextBytesDecoder {
 public:
  enum class Encoding { Base64, Hex };
  explicit TextBytesDecoder(Encoding e) : encoding_(e) {}

  // A run never decodes to more bytes than it has digits, so reserving that much keeps
  // every push_back below from allocating. The room at least doubles: text cut into
  // many short runs (by comments) must not copy the bytes so far once per run.
  void feed(Span run) {
    if (failed_) return;
    const size_t need = out_.size() + run.size;
    if (need > out_.capacity() && !tryReserve(out_, std::max(need, 2 * out_.capacity()))) {
      failed_ = true;
      return;
    }
    for (size_t i = 0; i < run.size && !failed_; ++i) {
      const char c = run.data[i];
      if (isSpaceByte(c)) continue;
      if (encoding_ == Encoding::Hex) {
        feedHex(c);
      } else {
        feedBase64(c);
      }
    }
  }

  // False for malformed text or no bytes at all.
  bool finish(std::vector<uint8_t>& out) {
    if (failed_ || out_.empty()) return false;
    if (encoding_ == Encoding::Hex && nibbles_ != 0) return false;
    if (encoding_ == Encoding::Base64 && bitCount_ >= 6 && !padded_) return false;
    out = std::move(out_);
    return true;
  }

 private:
  void feedHex(char c) {
    const int v = hexDigitValue(c);
    if (v < 0) {
      failed_ = true;
      return;
    }
    acc_ = (acc_ << 4) | static_cast<uint32_t>(v);
    if (++nibbles_ == 2) {
      out_.push_back(static_cast<uint8_t>(acc_ & 0xFF));
      nibbles_ = 0;
      acc_ = 0;
    }
  }

  void feedBase64(char c) {
    if (c == '=') {
      padded_ = true;
      return;
    }
    int v = -1;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    if (c >= '0' && c <= '9') v = c - '0' + 52;
    if (c == '+') v = 62;
    if (c == '/') v = 63;
    if (v < 0 || padded_) {
      failed_ = true;
      return;
    }
    acc_ = ((acc_ << 6) | static_cast<uint32_t>(v)) & 0xFFFFFF;
    bitCount_ += 6;
    if (bitCount_ >= 8) {
      bitCount_ -= 8;
      out_.push_back(static_cast<uint8_t>((acc_ >> bitCount_) & 0xFF));
    }
  }

  Encoding encoding_;
  std::vector<uint8_t> out_;
  uint32_t acc_ = 0;
  int bitCount_ = 0;
  int nibbles_ = 0;
  bool padded_ = false;
  bool failed_ = false;
};

// Where the bytes of a header-carried block are being gathered.
struct CarriedData {
  bool active = false;
  int32_t depth = 0;       // text directly inside this element belongs to the block
  int32_t closeDepth = 0;  // eventDepth of the element whose end completes the block
  BlockRef pending;        // compression taken from the Data element
  TextBytesDecoder decoder{TextBytesDecoder::Encoding::Base64};
};

// Starts gathering a block's bytes from the text directly inside the element at
// elementDepth: the Image or Thumbnail itself (inline) or its Data child (embedded).
void beginCarried(CarriedData& c, const BlockRef& block, int32_t elementDepth) {
  c.active = true;
  c.depth = elementDepth + 1;
  c.closeDepth = elementDepth;
  c.pending = block;
  c.decoder = TextBytesDecoder(TextBytesDecoder::Encoding::Base64);
}

// The Data element of an embedded block: its encoding, and compression when given there.
// False, with c untouched, when either cannot be read.
bool beginData(CarriedData& c, const XmlPull& x, const BlockRef& block, const Limits& limits) {
  Span encoding;
  TextBytesDecoder::Encoding e = TextBytesDecoder::Encoding::Base64;
  if (x.attr("encoding", encoding)) {
    if (encoding.equals("hex")) {
      e = TextBytesDecoder::Encoding::Hex;
    } else if (!encoding.equals("base64")) {
      return false;
    }
  }
  BlockRef pending = block;
  Span compression, subblocks;
  if (x.attr("compression", compression)) {
    pending.codec = Codec::None;
    pending.subblocks.clear();
    if (!parseCompression(compression, pending, limits)) return false;
    if (x.attr("subblocks", subblocks) && !parseSubblocks(subblocks, pending.subblocks, limits))
      return false;
  }
  beginCarried(c, block, x.eventDepth);
  c.pending = std::move(pending);
  c.decoder = TextBytesDecoder(e);
  return true;
}

// Moves the gathered bytes (and the Data element's compression) into the block; a block
// whose text does not decode keeps no data.
void finishCarried(CarriedData& c, BlockRef& block) {
  c.active = false;
  std::vector<uint8_t> bytes;
  if (!c.decoder.finish(bytes)) return;
  block.codec = c.pending.codec;
  block.byteShuffle = c.pending.byteShuffle;
  block.uncompressedSize = c.pending.uncompressedSize;
  block.itemSize = c.pending.itemSize;
  block.subblocks = std::move(c.pending.subblocks);
  block.data = std::move(bytes);
}

void upperCaseAscii(std::string& s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
}

bool isThumbnailShape(const PixelBlock& b, const Limits& limits) {
  return b.width <= limits.maxThumbnailSide && b.height <= limits.maxThumbnailSide &&
         (b.sampleFormat == SampleFormat::UInt8 || b.sampleFormat == SampleFormat::UInt16);
}

bool carriesBytes(const BlockRef& b) {
  return b.location == Location::Inline || b.location == Location::Embedded;
}

// Takes one decoded attribute of the current element into out, within the text budget
// shared by every keyword and property string (an absent attribute gives "").
void takeAttr(const XmlPull& x, const char* name, char* buf, size_t cap, std::string& out,
              size_t& budget) {
  x.attrDecoded(name, buf, cap, nullptr);
  appendCapped(out, buf, budget);
}

// The buffer of the readers below holds one decoded value at a time.
using DecodeBuffer = char[kDecodeBuffer];

// A FITSKeyword element; one without a name is dropped.
void readKeyword(const XmlPull& x, DecodeBuffer& buf, size_t& budget, ImageDesc& desc) {
  Keyword k;
  takeAttr(x, "name", buf, sizeof buf, k.name, budget);
  takeAttr(x, "value", buf, sizeof buf, k.value, budget);
  takeAttr(x, "comment", buf, sizeof buf, k.comment, budget);
  if (!k.name.empty()) desc.keywords.push_back(std::move(k));
}

// A Property element, whose value is its attribute or else its text (read up to the
// element's end); one without an id is dropped.
void readProperty(XmlPull& x, DecodeBuffer& buf, size_t& budget, ImageDesc& desc) {
  Property p;
  takeAttr(x, "id", buf, sizeof buf, p.id, budget);
  takeAttr(x, "type", buf, sizeof buf, p.type, budget);
  takeAttr(x, "value", buf, sizeof buf, p.value, budget);
  if (p.id.empty()) return;
  if (p.value.empty() && !x.selfClosing) {
    const int32_t propertyDepth = x.eventDepth;
    // A damaged document repeats Error for ever, so stop on it as on the end.
    for (;;) {
      const XmlEvent pe = x.next();
      if (pe == XmlEvent::EndDocument || pe == XmlEvent::Error) break;
      if (pe == XmlEvent::EndElement && x.eventDepth == propertyDepth) break;
      if (pe == XmlEvent::Text) {
        decodeEntities(trim(x.text), buf, sizeof buf);
        appendCapped(p.value, buf, budget);
      }
    }
  }
  desc.properties.push_back(std::move(p));
}

void readColorFilter(const XmlPull& x, DecodeBuffer& buf, ImageDesc& desc) {
  if (x.attrDecoded("pattern", buf, sizeof buf, nullptr)) {
    desc.cfaPattern = buf;
    // The colour-filter tables know upper-case letters only.
    upperCaseAscii(desc.cfaPattern);
  }
  Span v;
  uint32_t n = 0;
  if (x.attr("width", v) && parseU32(v, n)) desc.cfaWidth = n;
  if (x.attr("height", v) && parseU32(v, n)) desc.cfaHeight = n;
}

// The walk over the chosen Image element's children: keywords, properties, the thumbnail
// and the colour-filter description, and the bytes of blocks carried in the header.
class ImageWalk {
 public:
  ImageWalk(const Limits& limits, ImageDesc& desc)
      : limits_(limits), desc_(desc), budget_(limits.maxTextBytes) {}

  // At the chosen Image element's start; false when its own attributes cannot be read.
  bool enter(const XmlPull& x) {
    if (!readPixelBlockAttrs(x, desc_.image, limits_)) return false;
    imageDepth_ = x.eventDepth;
    if (desc_.image.location == Location::Inline)
      beginCarried(imageData_, desc_.image, imageDepth_);
    return true;
  }

  // Text directly inside an element whose block is carried in the header is its bytes.
  void text(const XmlPull& x) {
    if (imageData_.active && x.depth == imageData_.depth) imageData_.decoder.feed(x.text);
    if (thumbData_.active && x.depth == thumbData_.depth) thumbData_.decoder.feed(x.text);
  }

  // True when the Image element itself ends.
  bool end(const XmlPull& x) {
    if (imageData_.active && x.eventDepth == imageData_.closeDepth)
      finishCarried(imageData_, desc_.image);
    if (thumbData_.active && x.eventDepth == thumbData_.closeDepth)
      finishCarried(thumbData_, thumb_);
    if (thumbOpen_ && x.eventDepth == thumbDepth_) {
      thumbOpen_ = false;
      // A thumbnail whose header-carried bytes did not decode cannot stand in.
      if (thumbOk_ && (!carriesBytes(thumb_) || !thumb_.data.empty())) keepThumbnail();
    }
    return x.eventDepth == imageDepth_;
  }

  // The thumbnail's Data element, or a direct child of the Image element.
  void start(XmlPull& x) {
    if (thumbOpen_ && x.eventDepth == thumbDepth_ + 1 && x.name.equals("Data") &&
        thumb_.location == Location::Embedded && !thumbData_.active && thumb_.data.empty()) {
      if (!beginData(thumbData_, x, thumb_, limits_)) thumbOk_ = false;
      return;
    }
    if (x.eventDepth != imageDepth_ + 1) return;

    if (x.name.equals("FITSKeyword")) {
      if (desc_.keywords.size() < limits_.maxKeywords && budget_ > 0)
        readKeyword(x, buf_, budget_, desc_);
    } else if (x.name.equals("Property")) {
      if (desc_.properties.size() < limits_.maxProperties && budget_ > 0)
        readProperty(x, buf_, budget_, desc_);
    } else if (x.name.equals("Thumbnail")) {
      startThumbnail(x);
    } else if (x.name.equals("ColorFilterArray")) {
      readColorFilter(x, buf_, desc_);
    } else if (x.name.equals("Data") && desc_.image.location == Location::Embedded &&
               !imageData_.active && desc_.image.data.empty()) {
      // An undecodable Data element leaves the block without bytes.
      (void)beginData(imageData_, x, desc_.image, limits_);
    }
  }

  // A header that breaks inside a Thumbnail element still declares it; an attachment
  // needs nothing from the element's content.
  void finish() {
    if (thumbOpen_ && thumbOk_ && !carriesBytes(thumb_)) keepThumbnail();
  }

 private:
  void startThumbnail(const XmlPull& x) {
    thumb_ = PixelBlock();
    thumbOk_ = readPixelBlockAttrs(x, thumb_, limits_) && isThumbnailShape(thumb_, limits_);
    thumbOpen_ = true;
    thumbDepth_ = x.eventDepth;
    thumbData_.active = false;
    if (thumbOk_ && thumb_.location == Location::Inline)
      beginCarried(thumbData_, thumb_, thumbDepth_);
  }

  void keepThumbnail() {
    desc_.thumbnail = std::move(thumb_);
    desc_.hasThumbnail = true;
  }

  const Limits& limits_;
  ImageDesc& desc_;
  size_t budget_;  // text left for keywords and properties
  DecodeBuffer buf_;
  int32_t imageDepth_ = -1;
  CarriedData imageData_;
  bool thumbOpen_ = false;  // inside a Thumbnail element
  bool thumbOk_ = false;    // its attributes describe a usable thumbnail
  int32_t thumbDepth_ = 0;
  PixelBlock thumb_;
  CarriedData thumbData_;
};

// Fills keywords, properties, thumbnail and colour-filter description from the children
// of the Image element at position `chosen`. Status Malformed when that element's own
// attributes cannot be read; a damaged document otherwise ends the walk quietly.
Status fillFromHeader(const char* begin, const char* end, int32_t chosen, const Limits& limits,
                      ImageDesc& desc) {
  XmlPull x(begin, end);
  // Up to the chosen element, only the Image elements are counted.
  for (int32_t counter = 0;;) {
    const XmlEvent e = x.next();
    if (e == XmlEvent::EndDocument || e == XmlEvent::Error) return Status::Ok;
    if (e == XmlEvent::StartElement && x.name.equals("Image") && counter++ == chosen) break;
  }
  ImageWalk walk(limits, desc);
  if (!walk.enter(x)) return failWith(Status::Malformed, "the Image element cannot be read");
  for (;;) {
    const XmlEvent e = x.next();
    if (e == XmlEvent::EndDocument || e == XmlEvent::Error) break;
    if (e == XmlEvent::Text) {
      walk.text(x);
    } else if (e == XmlEvent::EndElement) {
      if (walk.end(x)) break;
    } else {
      walk.start(x);
    }
  }
  walk.finish();
  return Status::Ok;
}

// The XML header after the 16-byte preamble, checked against the limits and the file size
// before anything is allocated for it.
Status readHeaderText(Reader& r, const Limits& limits, std::vector<char>& header) {
  if (r.size() < 16) return Status::NotRecognized;
  unsigned char preamble[16];
  if (!r.read(0, preamble, sizeof preamble))
    return failWith(Status::ReadError, "the file could not be read");
  if (std::memcmp(preamble, "XISF0100", 8) != 0) return Status::NotRecognized;
  const uint32_t headerLen = loadLE32(preamble + 8);
  if (headerLen == 0) return failWith(Status::Malformed, "the XISF header is empty");
  if (headerLen > limits.maxXisfHeaderBytes)
    return failWith(Status::ResourceLimit,
                    "an XISF header of %u bytes, more than Skyvane reads (%u)", headerLen,
                    limits.maxXisfHeaderBytes);
  if (r.size() - 16 < headerLen)
    return failWith(Status::Truncated, "the file ends at byte %llu, inside its %u-byte XML header",
                    static_cast<unsigned long long>(r.size()), headerLen);
  if (!tryResize(header, headerLen))
    return failWith(Status::ResourceLimit, "no memory for the XML header");
  if (!r.read(16, header.data(), headerLen))
    return failWith(Status::ReadError, "the file could not be read");
  return Status::Ok;
}

// The largest image offered so far, by pixel bytes and then by stored bytes.
struct ImageChoice {
  int32_t position = -1;
  uint64_t bytes = 0, stored = 0;
  void offer(int32_t k, uint64_t b, uint64_t s) {
    if (position < 0 || b > bytes || (b == bytes && s > stored)) {
      position = k;
      bytes = b;
      stored = s;
    }
  }
};

// First pass: counts the Image elements and chooses one. Automatic choice prefers images
// whose attachment is intact, so a damaged large image does not hide a good one; when none
// is, the plain choice stands and validation reports what is wrong with it. Malformed when
// no image could be chosen from a damaged document, Unsupported from an intact one.
Status chooseImage(const char* begin, const char* end, int imageIndex, const Limits& limits,
                   uint64_t fileSize, int32_t& imageCount, int32_t& chosen) {
  ImageChoice any, intact;
  FailureNote firstRefused;  // why the first image that could not be taken was not
  XmlPull x(begin, end);
  int32_t k = 0;
  for (XmlEvent e = x.next(); e != XmlEvent::EndDocument && e != XmlEvent::Error; e = x.next()) {
    if (e != XmlEvent::StartElement || !x.name.equals("Image")) continue;
    ++imageCount;
    const int32_t position = k++;
    PixelBlock b;
    uint64_t bytes = 0;
    clearFailure();
    if (!readPixelBlockAttrs(x, b, limits) || b.location == Location::Unset ||
        !b.expectedBytes(bytes)) {
      if (firstRefused.status == Status::Ok) {
        firstRefused = currentFailure();
        firstRefused.status = Status::Unsupported;
      }
      continue;
    }
    const uint64_t stored = b.location == Location::Attachment ? b.size : 0;
    if (imageIndex >= 0) {
      if (position == imageIndex) any.offer(position, bytes, stored);
      continue;
    }
    any.offer(position, bytes, stored);
    if (b.location != Location::Attachment || checkAttachment(b, bytes, fileSize) == Status::Ok)
      intact.offer(position, bytes, stored);
  }
  if (any.position < 0) {
    if (x.message != nullptr)
      return failWith(Status::Malformed, "the XML header is broken at line %lld: %s",
                      static_cast<long long>(std::count(begin, x.cur ? x.cur : begin, '\n') + 1),
                      x.message);
    if (firstRefused.text[0]) return failWith(Status::Unsupported, "%s", firstRefused.text);
    return failWith(Status::Unsupported, "the XISF file holds no image");
  }
  chosen = intact.position >= 0 ? intact.position : any.position;
  return Status::Ok;
}

// The chosen image has every dimension and its bytes are where the header says, in full.
Status checkImage(const PixelBlock& img, uint64_t fileSize) {
  if (img.width == 0 || img.height == 0 || img.channels == 0 ||
      img.sampleFormat == SampleFormat::None)
    return failWith(Status::Malformed, "the Image element has no size or sample format");
  uint64_t expected = 0;
  if (!img.expectedBytes(expected))
    return failWith(Status::ResourceLimit, "the image is too large");
  if (img.location == Location::Attachment) return checkAttachment(img, expected, fileSize);
  if (carriesBytes(img)) return checkCarriedBytes(img, expected, img.data.size());
  return Status::Ok;
}

// A thumbnail whose bytes are missing or short is dropped: the image stands without it.
void dropUnusableThumbnail(ImageDesc& desc, uint64_t fileSize) {
  if (!desc.hasThumbnail) return;
  PixelBlock& t = desc.thumbnail;
  uint64_t thumbBytes = 0;
  bool keep = t.expectedBytes(thumbBytes);
  if (keep && t.location == Location::Attachment)
    keep = checkAttachment(t, thumbBytes, fileSize) == Status::Ok;
  if (keep && carriesBytes(t))
    keep = !t.data.empty() && checkCarriedBytes(t, thumbBytes, t.data.size()) == Status::Ok;
  if (!keep) {
    desc.hasThumbnail = false;
    t = PixelBlock();
  }
}

}  // namespace

bool looksLikeXisf(Reader& r) {
  if (r.size() < 16) return false;
  char sig[8];
  if (!r.read(0, sig, sizeof sig)) return false;
  return std::memcmp(sig, "XISF0100", 8) == 0;
}

bool parseCompression(Span s, BlockRef& ref, const Limits& limits) {
  Span p[4];
  const size_t n = splitPieces(s, p);
  if (n < 2) return false;
  ref.byteShuffle = false;
  Span codecName = p[0];
  if (codecName.size > 3 && std::memcmp(codecName.data + codecName.size - 3, "+sh", 3) == 0) {
    ref.byteShuffle = true;
    codecName.size -= 3;
  }
  if (codecName.equals("zlib")) {
    ref.codec = Codec::Zlib;
  } else if (codecName.equals("lz4")) {
    ref.codec = Codec::LZ4;
  } else if (codecName.equals("lz4hc")) {
    ref.codec = Codec::LZ4HC;
  } else if (codecName.equals("zstd")) {
    ref.codec = Codec::Zstd;
  } else {
    (void)failWith(Status::Unsupported, "XISF compression \"%.*s\" is unknown",
                   static_cast<int>(std::min<size_t>(codecName.size, 40)), codecName.data);
    return false;
  }
  uint64_t uncompressed = 0;
  if (!parseU64(p[1], uncompressed)) return false;
  ref.uncompressedSize = uncompressed;
  ref.itemSize = 1;
  if (n >= 3 && !p[2].empty()) {
    uint32_t item = 0;
    if (!parseU32(p[2], item) || item < 1 || item > limits.maxItemSize) return false;
    ref.itemSize = item;
  }
  if (ref.itemSize < 2) ref.byteShuffle = false;
  return true;
}

bool parseSubblocks(Span s, std::vector<Subblock>& out, const Limits& limits) {
  out.clear();
  if (s.empty()) return false;
  // Split over the whole value: a block may have thousands of sub-blocks.
  size_t start = 0;
  for (size_t i = 0; i <= s.size; ++i) {
    if (i != s.size && s.data[i] != ':') continue;
    const Span piece(s.data + start, i - start);
    start = i + 1;
    if (out.size() >= limits.maxSubblocks) return false;
    const void* comma = piece.empty() ? nullptr : std::memchr(piece.data, ',', piece.size);
    if (comma == nullptr) return false;
    const auto cut = static_cast<size_t>(static_cast<const char*>(comma) - piece.data);
    Subblock b;
    if (!parseU64(Span(piece.data, cut), b.compressedSize) ||
        !parseU64(Span(piece.data + cut + 1, piece.size - cut - 1), b.uncompressedSize) ||
        b.compressedSize == 0 || b.uncompressedSize == 0)
      return false;
    out.push_back(b);
  }
  return !out.empty();
}

namespace {

// Why an attribute of an image is refused: missing, or a value not read (quoted, cut short).
bool missingAttribute(const char* name) {
  (void)failWith(Status::Unsupported, "the XISF image has no %s attribute", name);
  return false;
}
bool unreadAttribute(const char* name, Span v) {
  (void)failWith(Status::Unsupported, "XISF %s \"%.*s\" is not one Skyvane reads", name,
                 static_cast<int>(std::min<size_t>(v.size, 40)), v.data ? v.data : "");
  return false;
}

// The geometry attribute, "width:height:channels", within the limits.
bool readGeometry(const XmlPull& x, PixelBlock& b, const Limits& limits) {
  Span v;
  Span p[4];
  uint64_t width = 0, height = 0;
  uint32_t channels = 0;
  if (!x.attr("geometry", v)) return missingAttribute("geometry");
  if (splitPieces(v, p) != 3 || !parseU64(p[0], width) || !parseU64(p[1], height) ||
      !parseU32(p[2], channels)) {
    (void)failWith(Status::Unsupported, "an Image element without a readable geometry");
    return false;
  }
  if (!limits.sidesFit(width, height)) {
    (void)failWith(Status::Unsupported,
                   "a %llu x %llu image is beyond the largest side Skyvane reads (%llu)",
                   static_cast<unsigned long long>(width), static_cast<unsigned long long>(height),
                   static_cast<unsigned long long>(limits.maxImageSide));
    return false;
  }
  if (channels < 1 || channels > limits.maxChannels) {
    (void)failWith(Status::Unsupported, "an image of %u channels; Skyvane reads 1 to %u", channels,
                   limits.maxChannels);
    return false;
  }
  b.width = width;
  b.height = height;
  b.channels = channels;
  return true;
}

}  // namespace

bool readPixelBlockAttrs(const XmlPull& x, PixelBlock& b, const Limits& limits) {
  if (!readGeometry(x, b, limits)) return false;
  Span v;
  if (!x.attr("sampleFormat", v)) return missingAttribute("sampleFormat");
  const SampleFormat format = sampleFormatFromName(v);
  if (format == SampleFormat::None) {
    (void)failWith(Status::Unsupported, "XISF sample format \"%.*s\" is not one Skyvane reads",
                   static_cast<int>(std::min<size_t>(v.size, 40)), v.data ? v.data : "");
    return false;
  }
  b.sampleFormat = format;
  naturalScale(format, b.scale, b.offset);

  b.colorSpace = ColorSpace::Gray;
  if (x.attr("colorSpace", v)) {
    if (v.equals("RGB")) {
      b.colorSpace = ColorSpace::RGB;
    } else if (v.equals("CIELab")) {
      b.colorSpace = ColorSpace::CIELab;
    } else if (!v.equals("Gray")) {
      return unreadAttribute("colorSpace", v);
    }
  }

  b.byteOrder = 0;
  if (x.attr("byteOrder", v)) {
    if (v.equals("big")) {
      b.byteOrder = 1;
    } else if (!v.equals("little")) {
      return unreadAttribute("byteOrder", v);
    }
  }

  // Planar (one channel after another) unless the samples are interleaved.
  b.interleaved = false;
  if (x.attr("pixelStorage", v)) {
    if (v.equals("Normal")) {
      b.interleaved = true;
    } else if (!v.equals("Planar")) {
      return unreadAttribute("pixelStorage", v);
    }
  }

  BlockRef& ref = b;
  ref = BlockRef();
  if (!x.attr("location", v)) return missingAttribute("location");
  if (!parseLocation(v, ref)) return false;
  if (x.attr("compression", v)) {
    if (!parseCompression(v, ref, limits)) return false;
    if (x.attr("subblocks", v) && !parseSubblocks(v, ref.subblocks, limits)) return false;
  }
  return true;
}

Status readXisfHeader(Reader& r, ImageDesc& desc, int imageIndex) {
  return readXisfHeader(r, desc, imageIndex, Limits());
}

Status readXisfHeader(Reader& r, ImageDesc& desc, int imageIndex, const Limits& limits) {
  desc = ImageDesc();
  desc.container = Container::Xisf;
  std::vector<char> header;
  if (Status s = readHeaderText(r, limits, header); s != Status::Ok) return s;
  desc.headerBytes = header.size();
  const char* begin = header.data();
  const char* end = begin + header.size();
  int32_t chosen = -1;
  if (Status s = chooseImage(begin, end, imageIndex, limits, r.size(), desc.imageCount, chosen);
      s != Status::Ok)
    return s;
  if (Status s = fillFromHeader(begin, end, chosen, limits, desc); s != Status::Ok) return s;
  if (Status s = checkImage(desc.image, r.size()); s != Status::Ok) return s;
  dropUnusableThumbnail(desc, r.size());
  return Status::Ok;
}

}  // namespace sv
