// A reader that records every read, to show what a parser touched.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/io/reader.h"

namespace sv::test {

class CountingReader final : public Reader {
 public:
  explicit CountingReader(Reader& inner) : inner_(inner) {}
  uint64_t size() const override { return inner_.size(); }
  bool read(uint64_t offset, void* dst, size_t len) override {
    reads.emplace_back(offset, len);
    bytesRead += len;
    if (len > largestRead) largestRead = len;
    uint64_t end = offset + len;
    if (end > highestEnd) highestEnd = end;
    return inner_.read(offset, dst, len);
  }

  std::vector<std::pair<uint64_t, size_t>> reads;
  uint64_t bytesRead = 0;
  size_t largestRead = 0;
  uint64_t highestEnd = 0;

 private:
  Reader& inner_;
};

}  // namespace sv::test
