#include "core/reducer.h"

namespace sv {

Status Reducer::init(unsigned, unsigned, unsigned, uint64_t, uint64_t) { return Status::Unsupported; }
uint64_t Reducer::footprintBytes() const { return 0; }
uint32_t Reducer::populatedRows(std::vector<uint32_t>& rows) const {
  rows.clear();
  return outHeight_;
}
void Reducer::addRow(unsigned, unsigned, const float*) {}
void Reducer::resolve(const StretchParams&, float, float, float, float, Rgb8Image&) const {}

}  // namespace sv
