#include "core/io/gzip_reader.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "core/base/alloc.h"
#include "core/base/byte_order.h"
#include "core/base/failure.h"
#include "core/io/block_decompress.h"

namespace sv {

namespace {
constexpr size_t kInputChunk = 256 * 1024;
constexpr size_t kOutputChunk = 256 * 1024;
}  // namespace

struct GzipStreamReader::Stream {
  z_stream z{};
  bool open = false;
  ~Stream() {
    if (open) inflateEnd(&z);
  }
};

bool looksLikeGzip(Reader& r) {
  uint8_t magic[2];
  return r.size() >= 18 && r.readChecked(0, magic, 2) == Status::Ok && magic[0] == 0x1f &&
         magic[1] == 0x8b;
}

size_t inflateGzipStart(const uint8_t* in, size_t len, uint8_t* out, size_t outLen) {
  z_stream z{};
  if (inflateInit2(&z, 16 + 15) != Z_OK) return 0;
  z.next_in = const_cast<Bytef*>(in);
  z.avail_in = static_cast<uInt>(std::min<size_t>(len, 1u << 30));
  z.next_out = out;
  z.avail_out = static_cast<uInt>(std::min<size_t>(outLen, 1u << 30));
  const int rc = inflate(&z, Z_SYNC_FLUSH);
  const size_t made = rc == Z_OK || rc == Z_STREAM_END || rc == Z_BUF_ERROR ? z.total_out : 0;
  inflateEnd(&z);
  return made;
}

GzipStreamReader::GzipStreamReader(Reader& file, uint64_t* budgetBytes)
    : file_(file), budget_(budgetBytes) {}

GzipStreamReader::~GzipStreamReader() = default;

Status GzipStreamReader::init() {
  if (!looksLikeGzip(file_)) return Status::NotRecognized;
  uint8_t t[4];
  if (Status s = file_.readChecked(file_.size() - 4, t, 4); s != Status::Ok) return s;
  size_ = loadLE32(t);
  // The trailer is the writer's word: a size no deflate stream of this file can reach is a lie.
  if (size_ > deflateMostBytes(file_.size()))
    return failWith(Status::Malformed,
                    "the gzip trailer claims %llu bytes, more than %llu compressed bytes can hold",
                    static_cast<unsigned long long>(size_),
                    static_cast<unsigned long long>(file_.size()));
  if (!tryResize(in_, kInputChunk)) return Status::ResourceLimit;
  restarts_ = 0;
  return restart() ? Status::Ok : Status::Malformed;
}

bool GzipStreamReader::restart() {
  zs_ = std::make_unique<Stream>();
  if (inflateInit2(&zs_->z, 15 + 16) != Z_OK) return false;
  zs_->open = true;
  inPos_ = 0;
  window_.clear();
  winStart_ = 0;
  ended_ = false;
  ++restarts_;
  return true;
}

bool GzipStreamReader::produce() {
  if (ended_ || !zs_) return false;
  z_stream& z = zs_->z;
  const size_t before = window_.size();
  if (!tryResize(window_, before + kOutputChunk)) return false;
  z.next_out = window_.data() + before;
  z.avail_out = static_cast<uInt>(kOutputChunk);
  while (z.avail_out > 0) {
    if (z.avail_in == 0) {
      const uint64_t left = file_.size() - inPos_;
      if (left == 0) break;
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, in_.size()));
      if (file_.readChecked(inPos_, in_.data(), n) != Status::Ok) break;
      inPos_ += n;
      if (budget_) *budget_ += n;
      z.next_in = in_.data();
      z.avail_in = static_cast<uInt>(n);
    }
    const int rc = inflate(&z, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      ended_ = true;  // a second member, if any, is not read: the trailer gave one size
      break;
    }
    if (rc != Z_OK) {
      ended_ = true;
      break;
    }
  }
  const size_t got = kOutputChunk - z.avail_out;
  window_.resize(before + got);
  return got > 0;
}

bool GzipStreamReader::read(uint64_t offset, void* dst, size_t len) {
  if (offset > size_ || len > size_ - offset) return false;
  if (len == 0) return true;
  if (offset < winStart_ && !restart()) return false;
  const uint64_t end = offset + len;
  while (winStart_ + window_.size() < end) {
    // Keep a little behind the read; drop the rest before inflating more.
    const uint64_t keepFrom = offset > kKeepBehind ? offset - kKeepBehind : 0;
    if (keepFrom > winStart_) {
      const uint64_t drop = std::min<uint64_t>(keepFrom - winStart_, window_.size());
      window_.erase(window_.begin(), window_.begin() + static_cast<std::ptrdiff_t>(drop));
      winStart_ += drop;
    }
    if (!produce()) return false;
  }
  memcpy(dst, window_.data() + (offset - winStart_), len);
  return true;
}

}  // namespace sv
