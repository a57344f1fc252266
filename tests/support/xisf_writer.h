// Builds XISF files in memory for tests, fuzz seeds, benchmarks and the sample generator:
// images with attachments or header-carried (embedded, inline) pixel bytes, any codec
// through the real libraries, sub-blocks, byte shuffling, thumbnails, colour-filter arrays,
// keywords and properties.
// Link sv_fixtures.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace sv::test {

// Works character by character and never looks at its own output, so the ampersand of an entity it
// has just written is not escaped again. Both quote characters are covered, so the result fits in
// attributes as well as in element text.
inline std::string xmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// Packs three bytes into a 24-bit number and emits it as four 6-bit digits, highest first. One or
// two bytes left over are padded with '=' to a full group of four: the single byte 0xFF becomes
// 0xFF0000, whose top two digits are 63 and 48, giving "/w==". Empty input gives an empty string.
inline std::string base64Text(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += kDigits[(v >> s) & 63];
  }
  if (bytes.size() - i == 1) {
    const uint32_t v = uint32_t{bytes[i]} << 16;
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    out += "==";
  } else if (bytes.size() - i == 2) {
    const uint32_t v = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8;
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    out += kDigits[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Two lower-case digits per byte, high half first, so 0x0A becomes "0a".
inline std::string hexText(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Byte i of item j goes to position i * n + j (n whole items); a partial item stays last.
inline std::vector<uint8_t> shuffleBytes(const std::vector<uint8_t>& in, size_t itemSize) {
  // Items of one byte, or input shorter than one item, have nothing to regroup and come back
  // unchanged.
  if (itemSize < 2 || in.size() < itemSize) return in;
  // Starting from a copy of the input leaves the partial item at the end in place, since the loops
  // write only the first n * itemSize bytes. With itemSize 2, the bytes 1 2 3 4 5 give n = 2 and
  // become 1 3 2 4 5.
  std::vector<uint8_t> out(in);
  const size_t n = in.size() / itemSize;
  for (size_t j = 0; j < n; ++j)
    for (size_t i = 0; i < itemSize; ++i) out[i * n + j] = in[j * itemSize + i];
  return out;
}

// One codec run over a chunk ("zlib", "lz4", "lz4hc", "zstd" at their usual levels); an
// empty result means the library failed or the codec is unknown.
std::vector<uint8_t> compressChunk(const std::string& codec, const uint8_t* src, size_t len);

// Little-endian sample encoders (big = true writes big-endian).
inline std::vector<uint8_t> u16Bytes(const std::vector<uint16_t>& v, bool big = false) {
  std::vector<uint8_t> out;
  for (uint16_t x : v) {
    // The halves are taken by shifting, so the output order does not depend on the byte order of
    // the host.
    const uint8_t lo = static_cast<uint8_t>(x & 0xFF), hi = static_cast<uint8_t>(x >> 8);
    out.push_back(big ? hi : lo);
    out.push_back(big ? lo : hi);
  }
  return out;
}

inline std::vector<uint8_t> f32Bytes(const std::vector<float>& v) {
  // Copies the floats as they lie in memory, without swapping, so the result is little-endian on a
  // little-endian host.
  std::vector<uint8_t> out(v.size() * 4);
  // data() of an empty vector may be null, which memcpy does not allow even for a length of zero.
  if (!v.empty()) std::memcpy(out.data(), v.data(), out.size());
  return out;
}

// A deterministic linear sky of `count` 16-bit samples: background near 1000 with noise,
// a faint gradient and sparse stars, so a stretched picture is neither flat nor black.
inline std::vector<uint16_t> skyU16(uint64_t width, uint64_t height, uint32_t channels,
                                    uint32_t seed = 1) {
  std::vector<uint16_t> out;
  out.reserve(width * height * channels);
  // The generator is seeded from the argument alone and its 32-bit arithmetic wraps by definition,
  // so the same size, channel count and seed give the same samples on every platform.
  uint32_t state = seed * 2654435761u + 1;
  for (uint32_t c = 0; c < channels; ++c) {
    for (uint64_t y = 0; y < height; ++y) {
      for (uint64_t x = 0; x < width; ++x) {
        state = state * 1664525u + 1013904223u;
        // Noise and stars use the upper bits of the state because the low bits of this kind of
        // generator repeat after short periods.
        const uint32_t noise = (state >> 24) % 40;
        // The gradient rises by up to 300 from left to right and each channel sits 150 above the
        // one before. At width 600, x = 300 in channel 1 gives 1000 + 150 + 150, plus noise of 0
        // to 39. The samples are planar: a whole channel is written before the next begins.
        uint32_t v = 1000 + c * 150 + static_cast<uint32_t>(x * 300 / (width ? width : 1)) + noise;
        // About one sample in 97 becomes a star, one pixel in size.
        if ((state >> 8) % 97 == 0) v += 20000;
        out.push_back(static_cast<uint16_t>(v > 65535 ? 65535 : v));
      }
    }
  }
  return out;
}

// One Image (or Thumbnail) element. Setters return *this for chaining.
struct XisfImage {
  enum class Where { Attachment, Embedded, Inline };

  uint64_t width = 0, height = 0;
  uint32_t channels = 1;
  std::string sampleFormat = "UInt16";
  std::string colorSpaceName;       // omitted when empty
  std::string byteOrderName;        // omitted when empty
  std::string pixelStorageName;     // omitted when empty
  std::vector<uint8_t> pixelBytes;  // as stored before compression; zeros when empty
  std::string codecName;            // "", "zlib", "lz4", "lz4hc", "zstd"
  bool shuffled = false;
  uint32_t shuffleItem = 0;  // 0: bytes per sample
  size_t subblockCount = 0;  // 0: one block
  Where where = Where::Attachment;
  std::string dataEncoding = "base64";  // embedded: "base64" or "hex"
  bool compressionOnData = true;        // embedded: compression written on the Data element
  // When set, each of these replaces the computed attribute text as it stands, without escaping.
  // Only the header changes: the payload is still encoded from codecName and subblockCount, so
  // header and data can be made to disagree.
  std::string geometryText, locationText, compressionText, subblocksText;  // raw overrides
  std::string extraAttributes;  // raw text added to the start tag
  std::string extraChildren;    // raw XML added inside the element

  struct KeywordEntry {
    std::string name, value, comment;
  };
  struct PropertyEntry {
    std::string id, type, value;
    bool asContent;
  };
  std::vector<KeywordEntry> keywordEntries;
  std::vector<PropertyEntry> propertyEntries;
  // A vector of the type still being defined is allowed since C++17. The writer goes one level
  // deep: of a thumbnail it writes the attributes, the pixel data and extraChildren, but not its
  // own thumbnails, keywords, properties or cfaText.
  std::vector<XisfImage> thumbnails;
  std::string cfaText;  // the ColorFilterArray element, when set

  XisfImage& geometry(uint64_t w, uint64_t h, uint32_t c) {
    width = w;
    height = h;
    channels = c;
    return *this;
  }
  XisfImage& format(const std::string& f) {
    sampleFormat = f;
    return *this;
  }
  XisfImage& colorSpace(const std::string& s) {
    colorSpaceName = s;
    return *this;
  }
  XisfImage& byteOrder(const std::string& s) {
    byteOrderName = s;
    return *this;
  }
  XisfImage& pixelStorage(const std::string& s) {
    pixelStorageName = s;
    return *this;
  }
  XisfImage& pixels(std::vector<uint8_t> b) {
    pixelBytes = std::move(b);
    return *this;
  }
  // The byte order is read at the moment of the call, so byteOrder("big") has to come first in the
  // chain; set afterwards, it changes the attribute but not the bytes already stored.
  XisfImage& pixels16(const std::vector<uint16_t>& v) {
    pixelBytes = u16Bytes(v, byteOrderName == "big");
    return *this;
  }
  // Uses the geometry set so far and always produces 16-bit samples, whatever sampleFormat says.
  XisfImage& sky(uint32_t seed = 1) { return pixels16(skyU16(width, height, channels, seed)); }
  // codec "" stores the bytes as they are.
  XisfImage& codec(const std::string& c, bool shuffle = false, uint32_t item = 0) {
    codecName = c;
    shuffled = shuffle;
    shuffleItem = item;
    return *this;
  }
  // Takes effect only together with a codec, since encode() stores uncompressed bytes as one
  // block.
  XisfImage& subblocks(size_t n) {
    subblockCount = n;
    return *this;
  }
  XisfImage& embedded(const std::string& encoding = "base64",
                      bool compressionOnDataElement = true) {
    where = Where::Embedded;
    dataEncoding = encoding;
    compressionOnData = compressionOnDataElement;
    return *this;
  }
  // Inline data is always written as base64; dataEncoding applies to embedded data alone.
  XisfImage& inlined() {
    where = Where::Inline;
    return *this;
  }
  // The leading space keeps each addition apart from the attribute before it, so callers pass just
  // name="value".
  XisfImage& attr(const std::string& raw) {
    extraAttributes += " " + raw;
    return *this;
  }
  XisfImage& child(const std::string& raw) {
    extraChildren += raw;
    return *this;
  }
  XisfImage& keyword(const std::string& n, const std::string& v, const std::string& c = "") {
    keywordEntries.push_back({n, v, c});
    return *this;
  }
  // asContent writes the value as the element's text rather than a "value" attribute.
  XisfImage& property(const std::string& id, const std::string& type, const std::string& v,
                      bool asContent = false) {
    propertyEntries.push_back({id, type, v, asContent});
    return *this;
  }
  XisfImage& thumbnail(XisfImage t) {
    thumbnails.push_back(std::move(t));
    return *this;
  }
  XisfImage& cfa(const std::string& pattern, uint32_t w = 2, uint32_t h = 2) {
    cfaText = "<ColorFilterArray pattern=\"" + xmlEscape(pattern) + "\" width=\"" +
              std::to_string(w) + "\" height=\"" + std::to_string(h) + "\"/>";
    return *this;
  }

  // Every name not listed here counts as four bytes, which covers UInt32 and Float32 but also
  // misspelt or invented formats. The result sizes the zero-filled default pixels and is the
  // default item size for shuffling.
  size_t bytesPerSample() const {
    if (sampleFormat == "UInt8" || sampleFormat == "Int8") return 1;
    if (sampleFormat == "UInt16" || sampleFormat == "Int16") return 2;
    if (sampleFormat == "UInt64" || sampleFormat == "Int64" || sampleFormat == "Float64") return 8;
    return 4;
  }
  std::vector<uint8_t> rawBytes() const {
    // Bytes given by the caller are used at whatever length they have; they are not checked
    // against the geometry, so a block can be made too short or too long for its image.
    if (!pixelBytes.empty()) return pixelBytes;
    return std::vector<uint8_t>(width * height * channels * bytesPerSample(), 0);
  }
};

// Collects images and raw XML, then lays out the whole file in bytes(): a 16-byte preamble, the
// XML header, zero padding up to a multiple of 16, and the attachments back to back. Since bytes()
// is const and encodes everything afresh, it can be called again after further changes to the
// images.
class XisfWriter {
 public:
  // A new Image element; the reference stays valid while the writer lives.
  XisfImage& image(uint64_t w, uint64_t h, uint32_t c = 1, const std::string& format = "UInt16") {
    images_.emplace_back();
    return images_.back().geometry(w, h, c).format(format);
  }
  // Raw XML placed inside the root element after the images.
  XisfWriter& extra(const std::string& raw) {
    extra_ += raw;
    return *this;
  }

  std::vector<uint8_t> bytes() const {
    // Encode every block once; positions only shift the attachment offsets.
    std::vector<Encoded> blocks;
    // The order here, each image followed by its thumbnails, is the order in which header() walks
    // the list again. Changing one without the other would pair elements with the wrong blocks.
    for (const XisfImage& img : images_) {
      blocks.push_back(encode(img));
      for (const XisfImage& t : img.thumbnails) blocks.push_back(encode(t));
    }
    std::string xml;
    uint64_t headerLen = 0;
    // The header holds the attachment offsets, and the offsets depend on the header's length, so
    // it is rebuilt until its length stops changing. Say one image gives 500 bytes with the first
    // offset, 16. The data then starts at align(516) = 528, whose third digit makes the header 501
    // bytes; align(517) is 528 again, the length stays at 501 and the loop ends. The xml kept was
    // then built with the offset that matches its own length.
    for (int round = 0; round < 8; ++round) {
      const uint64_t dataStart = align(16 + headerLen);
      xml = header(blocks, dataStart);
      if (xml.size() == headerLen) break;
      headerLen = xml.size();
    }
    std::vector<uint8_t> out = preamble(xml.size());
    out.insert(out.end(), xml.begin(), xml.end());
    // Pads to the same boundary as dataStart, because out.size() is 16 plus the header length
    // here. The padding is not counted in the header length stored in the preamble.
    out.resize(align(out.size()), 0);
    for (const Encoded& b : blocks)
      if (b.attachment) out.insert(out.end(), b.payload.begin(), b.payload.end());
    return out;
  }

  // Sixteen bytes: the signature, the header length as a 32-bit little-endian number and four zero
  // bytes. A length of 501 (0x1F5) is stored as F5 01 00 00.
  static std::vector<uint8_t> preamble(uint64_t headerLen) {
    std::vector<uint8_t> out = {'X', 'I', 'S', 'F', '0', '1', '0', '0'};
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(headerLen >> (8 * i)));
    out.insert(out.end(), 4, 0);
    return out;
  }

 private:
  // One pixel block ready to be written. The two strings are finished attribute values and stay
  // empty when there is no codec; subblocks is also empty unless sub-blocks were asked for.
  struct Encoded {
    bool attachment = false;
    std::vector<uint8_t> payload;  // bytes as stored (compressed when a codec is set)
    std::string compression, subblocks;
  };

  // Rounds up to a multiple of 16 and leaves exact multiples alone: 516 becomes 528, and 528 stays
  // 528.
  static uint64_t align(uint64_t n) { return (n + 15) / 16 * 16; }

  static Encoded encode(const XisfImage& img) {
    Encoded e;
    e.attachment = img.where == XisfImage::Where::Attachment;
    std::vector<uint8_t> raw = img.rawBytes();
    // Without a codec the bytes are stored as they are, and the shuffle and sub-block settings are
    // ignored.
    if (img.codecName.empty()) {
      e.payload = std::move(raw);
      return e;
    }
    const size_t item = img.shuffleItem ? img.shuffleItem : img.bytesPerSample();
    const std::vector<uint8_t> src = img.shuffled ? shuffleBytes(raw, item) : raw;
    // The size named here is the one before compression. For 32 bytes of UInt16 with lz4 and
    // shuffling the text is "lz4+sh:32:2", where the last number is the item size. The whole block
    // is shuffled once, before it is cut into sub-blocks.
    e.compression = img.codecName + (img.shuffled ? "+sh" : "") + ":" + std::to_string(raw.size());
    if (img.shuffled) e.compression += ":" + std::to_string(item);
    const size_t pieces = img.subblockCount ? img.subblockCount : 1;
    // Rounded up so that the pieces cover all the bytes: 32 bytes in 3 pieces give 11, 11 and 10.
    // Short input can end early: 4 bytes in 3 pieces have a step of 2, so just two sub-blocks are
    // written. With no bytes at all the loop does not run and the payload stays empty.
    const size_t step = (src.size() + pieces - 1) / pieces;
    for (size_t off = 0, i = 0; i < pieces && off < src.size(); ++i, off += step) {
      const size_t len = std::min(step, src.size() - off);
      const std::vector<uint8_t> c = compressChunk(img.codecName, src.data() + off, len);
      e.payload.insert(e.payload.end(), c.begin(), c.end());
      if (img.subblockCount) {
        if (!e.subblocks.empty()) e.subblocks += ":";
        // Each sub-block is listed as compressed size, then uncompressed size, with colons between
        // the pairs.
        e.subblocks += std::to_string(c.size()) + "," + std::to_string(len);
      }
    }
    return e;
  }

  // Builds the attributes shared by Image and Thumbnail start tags. Names and overrides are
  // inserted without escaping, and position matters only to attachments.
  static std::string blockAttributes(const XisfImage& img, const Encoded& e, uint64_t position) {
    std::string a;
    a += " geometry=\"" +
         (img.geometryText.empty() ? std::to_string(img.width) + ":" + std::to_string(img.height) +
                                         ":" + std::to_string(img.channels)
                                   : img.geometryText) +
         "\"";
    a += " sampleFormat=\"" + img.sampleFormat + "\"";
    if (!img.colorSpaceName.empty()) a += " colorSpace=\"" + img.colorSpaceName + "\"";
    if (!img.byteOrderName.empty()) a += " byteOrder=\"" + img.byteOrderName + "\"";
    if (!img.pixelStorageName.empty()) a += " pixelStorage=\"" + img.pixelStorageName + "\"";
    std::string location = img.locationText;
    if (location.empty()) {
      if (img.where == XisfImage::Where::Attachment)
        location =
            "attachment:" + std::to_string(position) + ":" + std::to_string(e.payload.size());
      else
        location = img.where == XisfImage::Where::Inline ? "inline:base64" : "embedded";
    }
    a += " location=\"" + location + "\"";
    // Compression attributes go in exactly one place. For embedded data with compressionOnData set
    // they are left to carriedContent(), which tests the same flag; in every other case they
    // belong here.
    const bool onImage = img.where != XisfImage::Where::Embedded || !img.compressionOnData;
    const std::string compression =
        img.compressionText.empty() ? e.compression : img.compressionText;
    const std::string subblocks = img.subblocksText.empty() ? e.subblocks : img.subblocksText;
    if (onImage && !compression.empty()) a += " compression=\"" + compression + "\"";
    if (onImage && !subblocks.empty()) a += " subblocks=\"" + subblocks + "\"";
    return a + img.extraAttributes;
  }

  // Returns the pixel data that travels inside the element, or nothing for an attachment, whose
  // bytes bytes() appends after the header.
  static std::string carriedContent(const XisfImage& img, const Encoded& e) {
    if (img.where == XisfImage::Where::Inline) return base64Text(e.payload);
    if (img.where != XisfImage::Where::Embedded) return "";
    std::string d = "<Data encoding=\"" + img.dataEncoding + "\"";
    if (img.compressionOnData) {
      const std::string compression =
          img.compressionText.empty() ? e.compression : img.compressionText;
      const std::string subblocks = img.subblocksText.empty() ? e.subblocks : img.subblocksText;
      if (!compression.empty()) d += " compression=\"" + compression + "\"";
      if (!subblocks.empty()) d += " subblocks=\"" + subblocks + "\"";
    }
    // Any encoding name other than "hex" gets base64 text, while the attribute shows the name as
    // it was given.
    return d + ">" + (img.dataEncoding == "hex" ? hexText(e.payload) : base64Text(e.payload)) +
           "</Data>";
  }

  std::string header(const std::vector<Encoded>& blocks, uint64_t dataStart) const {
    std::string x =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<xisf version=\"1.0\" xmlns=\"http://www.pixinsight.com/xisf\">\n";
    uint64_t position = dataStart;
    size_t b = 0;
    // Hands out the current offset and moves on only for attachments. With dataStart 528 and
    // attachments of 100 and 50 bytes the offsets are 528 and 628. Call it once per block, in list
    // order, because bytes() appends the payloads in that order without gaps.
    auto place = [&](const Encoded& e) {
      const uint64_t at = position;
      if (e.attachment) position += e.payload.size();
      return at;
    };
    for (const XisfImage& img : images_) {
      const Encoded& e = blocks[b++];
      x += "<Image" + blockAttributes(img, e, place(e)) + ">";
      x += carriedContent(img, e) + "\n";
      for (const auto& k : img.keywordEntries)
        x += "  <FITSKeyword name=\"" + xmlEscape(k.name) + "\" value=\"" + xmlEscape(k.value) +
             "\" comment=\"" + xmlEscape(k.comment) + "\"/>\n";
      for (const auto& p : img.propertyEntries) {
        x += "  <Property id=\"" + xmlEscape(p.id) + "\" type=\"" + xmlEscape(p.type) + "\"";
        x += p.asContent ? ">" + xmlEscape(p.value) + "</Property>\n"
                         : " value=\"" + xmlEscape(p.value) + "\"/>\n";
      }
      for (const XisfImage& t : img.thumbnails) {
        const Encoded& te = blocks[b++];
        x += "  <Thumbnail" + blockAttributes(t, te, place(te)) + ">" + carriedContent(t, te) +
             t.extraChildren + "</Thumbnail>\n";
      }
      x += img.cfaText + img.extraChildren + "</Image>\n";
    }
    x += "<Metadata><Property id=\"XISF:CreatorApplication\" type=\"String\" "
         "value=\"XisfWriter\"/></Metadata>\n";
    return x + extra_ + "</xisf>\n";
  }

  // A deque keeps references to its elements valid when one is added at the end, which image()
  // promises its callers; a vector would move the images as it grows.
  std::deque<XisfImage> images_;
  std::string extra_;
};

// A file from hand-written XML: the header padded with blanks to headerLen bytes, then
// tail, so an attachment in tail starts at 16 + headerLen.
inline std::vector<uint8_t> rawXisf(const std::string& xml, const std::vector<uint8_t>& tail = {},
                                    size_t headerLen = 4096) {
  std::string h = xml;
  // XML longer than headerLen is kept whole, and tail then starts at 16 + xml.size(). With the
  // default length, shorter XML puts tail at offset 4112. Unlike XisfWriter::bytes(), no padding
  // is added between the two.
  if (h.size() < headerLen) h.resize(headerLen, ' ');
  std::vector<uint8_t> out = XisfWriter::preamble(h.size());
  out.insert(out.end(), h.begin(), h.end());
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

}  // namespace sv::test
