#include <libdeflate.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/cg_image.h"
#include "platform/cg_private.h"

// PNG output of images and contexts.

namespace {

void putU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// One chunk: length, type, data, CRC of type and data.
void putChunk(std::vector<uint8_t>& out, const char type[4], const uint8_t* data, size_t length) {
  putU32(out, static_cast<uint32_t>(length));
  const size_t at = out.size();
  out.insert(out.end(), type, type + 4);
  if (length) out.insert(out.end(), data, data + length);
  putU32(out, libdeflate_crc32(0, out.data() + at, length + 4));
}

// One row as the file stores it: RGB, or straight-alpha RGBA undone from premultiplied.
void straightRow(const uint8_t* src, size_t width, CGImageAlphaInfo alpha, uint8_t* px) {
  if (alpha == kCGImageAlphaNone) {
    memcpy(px, src, width * 3);
    return;
  }
  const bool opaque = alpha != kCGImageAlphaPremultipliedLast;
  const size_t channels = opaque ? 3 : 4;
  for (size_t x = 0; x < width; ++x, src += 4, px += channels) {
    if (opaque) {
      memcpy(px, src, 3);
      continue;
    }
    const unsigned a = src[3];
    for (int c = 0; c < 3; ++c)
      px[c] = a == 0 ? 0 : static_cast<uint8_t>(std::min(255u, (src[c] * 255u + a / 2) / a));
    px[3] = src[3];
  }
}

// The rows, each with the Sub filter: a filter-type byte, then each byte less the same
// channel of the pixel to its left. False when the memory cannot be had.
bool filterRows(const uint8_t* data, size_t width, size_t height, size_t bytesPerRow,
                CGImageAlphaInfo alpha, size_t channels, std::vector<uint8_t>& filtered) {
  const size_t n = width * channels;
  const size_t lineBytes = 1 + n;
  std::vector<uint8_t> line;
  try {
    filtered.resize(lineBytes * height);
    line.resize(n);
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (size_t y = 0; y < height; ++y) {
    straightRow(data + y * bytesPerRow, width, alpha, line.data());
    uint8_t* out = filtered.data() + y * lineBytes;
    out[0] = 1;  // Sub
    for (size_t i = 0; i < channels; ++i) out[1 + i] = line[i];
    for (size_t i = channels; i < n; ++i)
      out[1 + i] = static_cast<uint8_t>(line[i] - line[i - channels]);
  }
  return true;
}

// The zlib stream of bytes in one call at libdeflate's fastest level.
bool zlibCompress(const std::vector<uint8_t>& bytes, std::vector<uint8_t>& zdata) {
  libdeflate_compressor* compressor = libdeflate_alloc_compressor(1);
  if (!compressor) return false;
  size_t zsize = 0;
  try {
    zdata.resize(libdeflate_zlib_compress_bound(compressor, bytes.size()));
    zsize = libdeflate_zlib_compress(compressor, bytes.data(), bytes.size(), zdata.data(),
                                     zdata.size());
  } catch (const std::bad_alloc&) {
    zsize = 0;
  }
  libdeflate_free_compressor(compressor);
  zdata.resize(zsize);
  return zsize != 0;
}

// Signature, IHDR, the text chunks, IDAT and IEND. False for a keyword PNG cannot hold or
// when the memory cannot be had.
bool assemblePng(size_t width, size_t height, bool opaque, const sv::platform::PngText* text,
                 const std::vector<uint8_t>& zdata, std::vector<uint8_t>& png) {
  try {
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    png.reserve(zdata.size() + 1024);
    png.insert(png.end(), kSignature, kSignature + 8);
    std::vector<uint8_t> ihdr;
    putU32(ihdr, static_cast<uint32_t>(width));
    putU32(ihdr, static_cast<uint32_t>(height));
    // 8 bits a sample, RGB or RGBA, deflate, adaptive filtering, no interlace.
    const uint8_t rest[5] = {8, static_cast<uint8_t>(opaque ? 2 : 6), 0, 0, 0};
    ihdr.insert(ihdr.end(), rest, rest + 5);
    putChunk(png, "IHDR", ihdr.data(), ihdr.size());
    if (text) {
      std::vector<uint8_t> body;
      for (const auto& [key, value] : *text) {
        if (key.empty() || key.size() > 79 || key.find('\0') != std::string::npos) return false;
        if (key.size() + 1 + value.size() > 0x7FFFFFFF) return false;
        body.assign(key.begin(), key.end());
        body.push_back(0);
        body.insert(body.end(), value.begin(), value.end());
        putChunk(png, "tEXt", body.data(), body.size());
      }
    }
    constexpr size_t kMaxChunk = size_t{1} << 30;  // chunk lengths stop at 2^31 - 1
    for (size_t at = 0; at < zdata.size(); at += kMaxChunk)
      putChunk(png, "IDAT", zdata.data() + at, std::min(kMaxChunk, zdata.size() - at));
    putChunk(png, "IEND", nullptr, 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// Straight-alpha rows of an image or context as an 8-bit RGB (opaque) or RGBA PNG, with the
// text chunks after IHDR. Every row gets the Sub filter and the zlib stream is made in one
// call at libdeflate's fastest level: a thumbnail encodes in a fraction of a millisecond,
// where zlib took two, for a file a tenth larger.
bool writePixels(const uint8_t* data, size_t width, size_t height, size_t bytesPerRow,
                 CGImageAlphaInfo alpha, FILE* stream,
                 const sv::platform::PngText* text = nullptr) {
  if (!data || !stream || width == 0 || height == 0) return false;
  if (width > 0x7FFFFFFF / 4 || height > 0x7FFFFFFF) return false;
  const bool opaque = alpha != kCGImageAlphaPremultipliedLast;
  const size_t channels = opaque ? 3 : 4;
  if (height > SIZE_MAX / (1 + width * channels)) return false;

  std::vector<uint8_t> zdata;
  {
    // Freed before the file is put together: only the compressed stream is copied on.
    std::vector<uint8_t> filtered;
    if (!filterRows(data, width, height, bytesPerRow, alpha, channels, filtered)) return false;
    if (!zlibCompress(filtered, zdata)) return false;
  }
  std::vector<uint8_t> png;
  if (!assemblePng(width, height, opaque, text, zdata, png)) return false;
  return fwrite(png.data(), 1, png.size(), stream) == png.size();
}

}  // namespace

namespace sv::platform {

bool writePng(CGImageRef image, FILE* stream) {
  if (!image) return false;
  return writePixels(CFDataGetBytePtr(image->provider->data), image->width, image->height,
                     image->bytesPerRow, image->alpha, stream);
}

bool writePng(CGContextRef ctx, FILE* stream) {
  if (!ctx) return false;
  return writePixels(ctx->data, ctx->width, ctx->height, ctx->bytesPerRow, ctx->alpha, stream);
}

bool writePng(CGContextRef ctx, FILE* stream, const PngText& text) {
  if (!ctx) return false;
  return writePixels(ctx->data, ctx->width, ctx->height, ctx->bytesPerRow, ctx->alpha, stream,
                     &text);
}

namespace {

template <typename T>
bool writePngFile(T source, const char* path) {
  if (!source || !path) return false;
  FILE* f = fopen(path, "wb");
  if (!f) return false;
  bool ok = writePng(source, f);
  if (fflush(f) != 0) ok = false;
  if (fclose(f) != 0) ok = false;
  return ok;
}

}  // namespace

bool writePng(CGImageRef image, const char* path) {
  return writePngFile(image, path);
}
bool writePng(CGContextRef ctx, const char* path) {
  return writePngFile(ctx, path);
}

}  // namespace sv::platform
