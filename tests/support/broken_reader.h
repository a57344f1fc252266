// A source whose every read fails, as a file on a failing disk does.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/io/reader.h"

namespace sv::test {

class BrokenReader final : public Reader {
 public:
  explicit BrokenReader(uint64_t size) : size_(size) {}
  uint64_t size() const override { return size_; }
  bool read(uint64_t, void*, size_t) override { return false; }

 private:
  uint64_t size_;
};

}  // namespace sv::test
