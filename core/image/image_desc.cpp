#include "core/image/image_desc.h"

#include <cstring>

namespace sv {

namespace {

constexpr float kTwoM32 = 1.0f / 4294967296.0f;
constexpr float kTwoM64 = kTwoM32 * kTwoM32;
constexpr float kTwoM31 = 2.0f * kTwoM32;
constexpr float kTwoM63 = 2.0f * kTwoM64;

struct FormatInfo {
  const char* name;
  SampleFormat format;
  unsigned bytes;
  // The natural value mapping onto 0..1 (raw * scale + offset); floats keep their values.
  float scale = 1.0f;
  float offset = 0.0f;
};

constexpr FormatInfo kFormats[] = {
    {"UInt8", SampleFormat::UInt8, 1, 1.0f / 255.0f, 0.0f},
    {"UInt16", SampleFormat::UInt16, 2, 1.0f / 65535.0f, 0.0f},
    {"UInt32", SampleFormat::UInt32, 4, kTwoM32, 0.0f},
    {"UInt64", SampleFormat::UInt64, 8, kTwoM64, 0.0f},
    {"Int8", SampleFormat::Int8, 1, 1.0f / 255.0f, 128.0f / 255.0f},
    {"Int16", SampleFormat::Int16, 2, 1.0f / 65535.0f, 32768.0f / 65535.0f},
    // Wide signed samples keep zero at 0, as FITS does: shifted by half the scale, a real
    // frame's few thousand counts would sit on the single-precision steps of 0.5.
    {"Int32", SampleFormat::Int32, 4, kTwoM31, 0.0f},
    {"Int64", SampleFormat::Int64, 8, kTwoM63, 0.0f},
    {"Float32", SampleFormat::Float32, 4},
    {"Float64", SampleFormat::Float64, 8},
};

const FormatInfo* formatInfo(SampleFormat f) {
  for (const FormatInfo& info : kFormats)
    if (info.format == f) return &info;
  return nullptr;
}

}  // namespace

const char* containerName(Container c) {
  switch (c) {
    case Container::Xisf: return "XISF";
    case Container::Fits: return "FITS";
    case Container::LumoraProject: return "Lumora project";
    case Container::Ser: return "SER";
    default: return "unknown";
  }
}

const char* sampleFormatName(SampleFormat f) {
  const FormatInfo* info = formatInfo(f);
  return info ? info->name : "Unknown";
}

const char* colorSpaceName(ColorSpace c) {
  switch (c) {
    case ColorSpace::RGB: return "RGB";
    case ColorSpace::CIELab: return "CIELab";
    default: return "Gray";
  }
}

SampleFormat sampleFormatFromName(Span name) {
  for (const FormatInfo& info : kFormats)
    if (name.equals(info.name)) return info.format;
  return SampleFormat::None;
}

unsigned bytesPerSample(SampleFormat f) {
  const FormatInfo* info = formatInfo(f);
  return info ? info->bytes : 0;
}

bool isSupportedFormat(SampleFormat f) {
  return formatInfo(f) != nullptr;
}

void naturalScale(SampleFormat f, float& scale, float& offset) {
  const FormatInfo* info = formatInfo(f);
  scale = info ? info->scale : 1.0f;
  offset = info ? info->offset : 0.0f;
}

bool isBlockReadable(const PixelBlock& b) {
  return b.width && b.height && b.channels && b.sampleFormat != SampleFormat::None;
}

bool PixelBlock::expectedBytes(uint64_t& out) const {
  unsigned bps = bytesPerSample(sampleFormat);
  if (bps == 0) return false;
  uint64_t n = 0;
  if (mulOverflows(width, height, n)) return false;
  if (mulOverflows(n, channels, n)) return false;
  if (mulOverflows(n, bps, n)) return false;
  out = n;
  return true;
}

const Keyword* ImageDesc::findKeyword(const char* name) const {
  if (!name) return nullptr;
  for (const Keyword& k : keywords)
    if (Span(k.name.data(), k.name.size()).equalsNoCase(name)) return &k;
  return nullptr;
}

const Property* ImageDesc::findProperty(const char* id) const {
  if (!id) return nullptr;
  for (const Property& p : properties)
    if (p.id == id) return &p;
  return nullptr;
}

std::string ImageDesc::keywordValue(const char* name, const char* fallback) const {
  const Keyword* k = findKeyword(name);
  if (!k) return fallback ? fallback : "";
  return fitsStringValue(Span(k->value.data(), k->value.size()));
}

bool ImageDesc::keywordDouble(const char* name, double& out) const {
  const Keyword* k = findKeyword(name);
  if (!k) return false;
  return parseDouble(Span(k->value.data(), k->value.size()), out);
}

}  // namespace sv
