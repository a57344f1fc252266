#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "platform/cg_image.h"
#include "platform/cg_private.h"

// PNG output of images and contexts through libpng.

namespace {

// Straight-alpha rows of an image or context, ready for libpng's simplified writer.
bool writePixels(const uint8_t* data, size_t width, size_t height, size_t bytesPerRow,
                 CGImageAlphaInfo alpha, FILE* stream, const sv::platform::PngText* text = nullptr) {
  if (!data || !stream || width == 0 || height == 0) return false;
  if (width > 0x7FFFFFFF / 4 || height > 0x7FFFFFFF) return false;
  bool opaque = alpha != kCGImageAlphaPremultipliedLast;
  size_t channels = opaque ? 3 : 4;
  std::vector<uint8_t> rows;
  const uint8_t* pixels = data;
  size_t stride = bytesPerRow;
  if (alpha != kCGImageAlphaNone) {
    try {
      rows.resize(width * height * channels);
    } catch (const std::bad_alloc&) {
      return false;
    }
    for (size_t y = 0; y < height; ++y) {
      const uint8_t* src = data + y * bytesPerRow;
      uint8_t* dst = rows.data() + y * width * channels;
      for (size_t x = 0; x < width; ++x, src += 4, dst += channels) {
        if (opaque) {
          memcpy(dst, src, 3);
          continue;
        }
        unsigned a = src[3];
        for (int c = 0; c < 3; ++c)
          dst[c] = a == 0 ? 0 : static_cast<uint8_t>(std::min(255u, (src[c] * 255u + a / 2) / a));
        dst[3] = src[3];
      }
    }
    pixels = rows.data();
    stride = width * channels;
  }
  png_image image;
  memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = opaque ? PNG_FORMAT_RGB : PNG_FORMAT_RGBA;
#ifdef PNG_IMAGE_FLAG_FAST
  image.flags = PNG_IMAGE_FLAG_FAST;  // thumbnails are small; speed matters more than bytes
#endif
  if (!text || text->empty()) {
    int ok = png_image_write_to_stdio(&image, stream, 0, pixels, static_cast<png_int_32>(stride), nullptr);
    png_image_free(&image);
    return ok != 0;
  }
  // The simplified writer has no text: write to memory, then put the chunks after IHDR.
  png_alloc_size_t size = 0;
  std::vector<uint8_t> png;
  int ok = png_image_write_get_memory_size(image, size, 0, pixels, static_cast<png_int_32>(stride), nullptr);
  if (ok) {
    try {
      png.resize(size);
    } catch (const std::bad_alloc&) {
      ok = 0;
    }
  }
  if (ok) ok = png_image_write_to_memory(&image, png.data(), &size, 0, pixels, static_cast<png_int_32>(stride), nullptr);
  png_image_free(&image);
  constexpr size_t kHeaderEnd = 8 + 12 + 13;  // signature, IHDR chunk
  if (!ok || size < kHeaderEnd) return false;
  std::vector<uint8_t> chunks;
  for (const auto& [key, value] : *text) {
    if (key.empty() || key.size() > 79 || key.find('\0') != std::string::npos) return false;
    const size_t length = key.size() + 1 + value.size();
    if (length > 0x7FFFFFFF) return false;
    const size_t at = chunks.size();
    const uint8_t head[8] = {static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                             static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), 't', 'E', 'X', 't'};
    chunks.insert(chunks.end(), head, head + 8);
    chunks.insert(chunks.end(), key.begin(), key.end());
    chunks.push_back(0);
    chunks.insert(chunks.end(), value.begin(), value.end());
    const uLong crc = crc32(crc32(0L, nullptr, 0), chunks.data() + at + 4, static_cast<uInt>(length + 4));
    for (int shift = 24; shift >= 0; shift -= 8) chunks.push_back(static_cast<uint8_t>(crc >> shift));
  }
  return fwrite(png.data(), 1, kHeaderEnd, stream) == kHeaderEnd &&
         fwrite(chunks.data(), 1, chunks.size(), stream) == chunks.size() &&
         fwrite(png.data() + kHeaderEnd, 1, size - kHeaderEnd, stream) == size - kHeaderEnd;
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
  return writePixels(ctx->data, ctx->width, ctx->height, ctx->bytesPerRow, ctx->alpha, stream, &text);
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

bool writePng(CGImageRef image, const char* path) { return writePngFile(image, path); }
bool writePng(CGContextRef ctx, const char* path) { return writePngFile(ctx, path); }

}  // namespace sv::platform
