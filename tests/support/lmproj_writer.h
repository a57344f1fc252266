// Builds Lumora project containers in memory for tests and fuzz seeds: a manifest, two
// skipped sections and the image sections, with every length field open to tampering.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sv::test {

class LmProjWriter {
 public:
  LmProjWriter& manifest(const std::string& text) {
    manifest_ = text;
    return *this;
  }
  LmProjWriter& second(std::vector<uint8_t> bytes) {
    second_ = std::move(bytes);
    return *this;
  }
  LmProjWriter& third(std::vector<uint8_t> bytes) {
    third_ = std::move(bytes);
    return *this;
  }
  LmProjWriter& image(std::vector<uint8_t> xisf) {
    images_.push_back(std::move(xisf));
    return *this;
  }
  // Writes this count instead of the number of image sections.
  LmProjWriter& count(uint32_t c) {
    count_ = c;
    countSet_ = true;
    return *this;
  }

  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> out = {'L', 'M', 'P', 'R', 'O', 'J', '0', '1'};
    section(out, std::vector<uint8_t>(manifest_.begin(), manifest_.end()));
    section(out, second_);
    section(out, third_);
    putU32(out, countSet_ ? count_ : static_cast<uint32_t>(images_.size()));
    for (const auto& img : images_) section(out, img);
    return out;
  }

  // Offsets of the length fields of the file bytes() writes.
  size_t manifestLengthAt() const { return 8; }
  size_t secondLengthAt() const { return 12 + manifest_.size(); }
  size_t thirdLengthAt() const { return secondLengthAt() + 4 + second_.size(); }
  size_t countAt() const { return thirdLengthAt() + 4 + third_.size(); }
  size_t imageLengthAt(size_t k) const {
    size_t at = countAt() + 4;
    for (size_t i = 0; i < k; ++i) at += 4 + images_[i].size();
    return at;
  }

  static void putU32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  static void setU32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
      out[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
  }

 private:
  static void section(std::vector<uint8_t>& out, const std::vector<uint8_t>& bytes) {
    putU32(out, static_cast<uint32_t>(bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
  }

  std::string manifest_;
  std::vector<uint8_t> second_, third_;
  std::vector<std::vector<uint8_t>> images_;
  uint32_t count_ = 0;
  bool countSet_ = false;
};

}  // namespace sv::test
