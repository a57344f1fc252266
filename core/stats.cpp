#include "core/stats.h"

namespace sv {

void StatCollector::init(unsigned channels) { channels_ = channels < 4 ? channels : 4; }
void StatCollector::addRow(unsigned, const float*, size_t) {}
bool StatCollector::anySamples() const { return false; }
ImageStats StatCollector::finish() const { return ImageStats{}; }

}  // namespace sv
