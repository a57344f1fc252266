#include "core/open/header_only.h"

#include <algorithm>

#include "core/base/failure.h"
#include "core/open/open_image.h"

namespace sv {

namespace {

// Claims a size it may not have; reads past the real bytes fail and are remembered.
class ClaimedSize final : public Reader {
 public:
  ClaimedSize(Reader& inner, uint64_t claimed) : inner_(inner), claimed_(claimed) {}
  uint64_t size() const override { return claimed_; }
  bool read(uint64_t offset, void* dst, size_t len) override {
    const uint64_t real = inner_.size();
    if (offset > real || len > real - offset) {
      if (offset < firstMissing_) {
        firstMissing_ = offset;
        missingEnd_ = offset + len;
      }
      return false;
    }
    return inner_.read(offset, dst, len);
  }
  bool missed() const { return firstMissing_ != UINT64_MAX; }
  uint64_t firstMissing() const { return firstMissing_; }
  uint64_t missingEnd() const { return missingEnd_; }

 private:
  Reader& inner_;
  uint64_t claimed_;
  uint64_t firstMissing_ = UINT64_MAX;
  uint64_t missingEnd_ = 0;
};

// Far beyond any file, yet small enough that no reader's sum of offsets overflows.
constexpr uint64_t kUnbounded = uint64_t{1} << 56;

}  // namespace

Status openImageHeader(Reader& reader, ImageDesc& desc, uint64_t* needed) {
  if (needed) *needed = 0;
  Status whole = openImage(reader, desc, -1);
  if (whole == Status::Ok) return whole;
  // The whole file's refusal is the one to tell, not those of the tries past its end.
  const FailureNote why = currentFailure();

  // The file as long as anything it points to: the first read past the end tells where
  // the real bytes stop mattering. A FITS walk then stops at that point, as it would at
  // the end of a file whose last data area ends there.
  ClaimedSize open(reader, kUnbounded);
  Status s = openImage(open, desc, -1);
  if (s == Status::Ok) return s;
  if (!open.missed()) {
    restoreFailure(why);
    return whole;
  }
  if (open.firstMissing() > reader.size()) {
    ClaimedSize bounded(reader, open.firstMissing());
    s = openImage(bounded, desc, -1);
    if (s == Status::Ok) return s;
  }
  if (needed) *needed = std::max(open.missingEnd(), reader.size() + 1);
  desc = ImageDesc();
  restoreFailure(why);
  return whole;
}

}  // namespace sv
