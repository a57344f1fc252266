#include "core/stretch.h"

namespace sv {

void StretchLut::build(const StretchParams&, unsigned) {}
float StretchLut::lookup(float) const { return table[0]; }
float mtf(float, float x) { return x; }
float attenuationWeight(float, float) { return 1.0f; }
StretchParams computeAutoStretch(const ImageStats&, const StretchOptions&) { return StretchParams{}; }
float effectivePeakBlend(const StretchParams&, unsigned, float) { return 0.0f; }

}  // namespace sv
