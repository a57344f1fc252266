// Builds FITS files in memory for tests, fuzz seeds, benchmarks and the sample generator:
// cards, 2880-byte padding, several HDUs, data.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace sv::test {

class FitsWriter {
 public:
  static constexpr size_t kBlock = 2880;

  // A raw 80-column card, padded with blanks (cut at 80).
  FitsWriter& raw(const std::string& text) {
    std::string c = text.substr(0, 80);
    c.resize(80, ' ');
    header_ += c;
    return *this;
  }
  // KEYWORD = value / comment, with value written as given (strings pass their quotes).
  FitsWriter& card(const std::string& key, const std::string& value,
                   const std::string& comment = "") {
    std::string k = key.substr(0, 8);
    k.resize(8, ' ');
    std::string v = value;
    if (v.size() < 20) v = std::string(20 - v.size(), ' ') + v;  // fixed format, right-aligned
    std::string c = k + "= " + v;
    if (!comment.empty()) c += " / " + comment;
    return raw(c);
  }
  FitsWriter& card(const std::string& key, long long value, const std::string& comment = "") {
    return card(key, std::to_string(value), comment);
  }
  FitsWriter& cardDouble(const std::string& key, double value, const std::string& comment = "") {
    char buf[40];
    snprintf(buf, sizeof buf, "%.10G", value);
    return card(key, std::string(buf), comment);
  }
  // A quoted string value, padded to 8 characters as FITS writers do; quotes doubled.
  FitsWriter& str(const std::string& key, const std::string& value,
                  const std::string& comment = "") {
    std::string v;
    for (char ch : value) {
      v += ch;
      if (ch == '\'') v += '\'';
    }
    if (v.size() < 8) v.resize(8, ' ');
    std::string c = key.substr(0, 8);
    c.resize(8, ' ');
    c += "= '" + v + "'";
    if (!comment.empty()) c += " / " + comment;
    return raw(c);
  }
  FitsWriter& logical(const std::string& key, bool v) { return card(key, v ? "T" : "F"); }

  // SIMPLE, BITPIX, NAXIS and the axes of a primary header.
  FitsWriter& primary(int bitpix, std::vector<uint64_t> axes) {
    logical("SIMPLE", true);
    return axesCards(bitpix, axes);
  }
  // XTENSION and the axes of an extension header (PCOUNT/GCOUNT as given).
  FitsWriter& extension(const std::string& type, int bitpix, std::vector<uint64_t> axes,
                        long long pcount = 0, long long gcount = 1) {
    str("XTENSION", type);
    axesCards(bitpix, axes);
    card("PCOUNT", pcount);
    return card("GCOUNT", gcount);
  }

  // Ends the current header with END and pads it to whole blocks.
  FitsWriter& end() {
    raw("END");
    padHeader();
    return *this;
  }
  // Pads the current header without END (a header that never ends).
  FitsWriter& padHeader() {
    while (header_.size() % kBlock) header_ += ' ';
    out_.insert(out_.end(), header_.begin(), header_.end());
    header_.clear();
    return *this;
  }
  // Appends data bytes as given (already big-endian), padded with zeros to a block.
  FitsWriter& data(const std::vector<uint8_t>& bytes, bool pad = true) {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    if (pad)
      while (out_.size() % kBlock) out_.push_back(0);
    return *this;
  }
  // Big-endian samples of any integer or float type.
  template <typename T>
  FitsWriter& samples(const std::vector<T>& values, bool pad = true) {
    std::vector<uint8_t> bytes(values.size() * sizeof(T));
    for (size_t i = 0; i < values.size(); ++i) {
      uint8_t b[sizeof(T)];
      memcpy(b, &values[i], sizeof(T));
      for (size_t j = 0; j < sizeof(T); ++j) bytes[i * sizeof(T) + j] = b[sizeof(T) - 1 - j];
    }
    return data(bytes, pad);
  }
  // Unsigned 16-bit samples as FITS keeps them: signed, offset by 2^15 (the caller writes
  // BZERO 32768 into the header).
  FitsWriter& unsigned16(const std::vector<uint16_t>& values, bool pad = true) {
    std::vector<int16_t> stored(values.size());
    for (size_t i = 0; i < values.size(); ++i)
      stored[i] = static_cast<int16_t>(values[i] ^ 0x8000u);
    return samples(stored, pad);
  }
  // Zero data of n bytes (padded).
  FitsWriter& zeros(size_t n) { return data(std::vector<uint8_t>(n, 0)); }

  // Bytes written so far, the open header included: the offset of what comes next.
  size_t size() const { return out_.size() + header_.size(); }

  const std::vector<uint8_t>& bytes() {
    if (!header_.empty()) padHeader();
    return out_;
  }

 private:
  FitsWriter& axesCards(int bitpix, const std::vector<uint64_t>& axes) {
    card("BITPIX", bitpix);
    card("NAXIS", static_cast<long long>(axes.size()));
    for (size_t i = 0; i < axes.size(); ++i)
      card("NAXIS" + std::to_string(i + 1), static_cast<long long>(axes[i]));
    return *this;
  }

  std::string header_;
  std::vector<uint8_t> out_;
};

// A 16-bit FITS file of width x height unsigned samples, stored the usual way: BITPIX 16
// with BZERO 32768. Extra header cards come from cards.
template <typename Cards>
std::vector<uint8_t> fitsOfU16(uint64_t width, uint64_t height,
                               const std::vector<uint16_t>& samples, Cards&& cards) {
  FitsWriter w;
  w.primary(16, {width, height});
  w.card("BZERO", 32768);
  w.card("BSCALE", 1);
  cards(w);
  w.end();
  return w.unsigned16(samples).bytes();
}

}  // namespace sv::test
