// A whole file in one gzip stream (.fits.gz as archives ship them), read forward through
// zlib as its bytes are asked for.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/base/status.h"
#include "core/io/reader.h"

namespace sv {

// True when the source starts with the gzip magic bytes.
bool looksLikeGzip(Reader& r);

// Inflates the start of a gzip stream, which may be cut short anywhere: the bytes made, up
// to outLen (0 on a damaged stream). For recognising what a gzipped file holds.
size_t inflateGzipStart(const uint8_t* in, size_t len, uint8_t* out, size_t outLen);

// Inflates in file order. A read behind what is kept (the last kKeepBehind bytes before the
// furthest read) inflates the stream again from its start, so callers read forward.
class GzipStreamReader final : public Reader {
 public:
  static constexpr uint64_t kKeepBehind = uint64_t{1} << 20;

  // budgetBytes (may be null) receives the compressed bytes read.
  explicit GzipStreamReader(Reader& file, uint64_t* budgetBytes = nullptr);
  ~GzipStreamReader() override;
  GzipStreamReader(const GzipStreamReader&) = delete;
  GzipStreamReader& operator=(const GzipStreamReader&) = delete;

  // Takes the size from the stream's trailer (the size modulo 2^32, so a file that inflates
  // to 4 GiB or more is seen cut short) and starts inflating.
  Status init();
  uint64_t size() const override { return size_; }
  bool read(uint64_t offset, void* dst, size_t len) override;
  uint32_t restarts() const { return restarts_; }  // for tests: how often it began again

 private:
  bool restart();
  bool produce();  // inflates the next chunk onto the window; false at the end or on error

  struct Stream;
  Reader& file_;
  uint64_t* budget_;
  std::unique_ptr<Stream> zs_;
  uint64_t size_ = 0;
  uint64_t inPos_ = 0;
  std::vector<uint8_t> in_;
  std::vector<uint8_t> window_;  // inflated bytes [winStart_, winStart_ + window_.size())
  uint64_t winStart_ = 0;
  bool ended_ = false;
  uint32_t restarts_ = 0;
};

}  // namespace sv
