#include <png.h>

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
                 CGImageAlphaInfo alpha, FILE* stream) {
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
  int ok = png_image_write_to_stdio(&image, stream, 0, pixels, static_cast<png_int_32>(stride), nullptr);
  png_image_free(&image);
  return ok != 0;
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
