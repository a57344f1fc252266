// Reads a PNG file back as RGB bytes, for tests of what the programs write.
#pragma once

#include <png.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace sv::test {

struct Png {
  uint32_t width = 0, height = 0;
  bool alpha = true;         // whether the file itself has an alpha channel
  std::vector<uint8_t> rgb;  // top row first, no padding; alpha dropped
  const uint8_t* at(size_t x, size_t y) const { return &rgb[(y * width + x) * 3]; }
};

// False when path is no readable PNG; out is then only partly filled.
inline bool readPng(const std::string& path, Png& out) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
  out.width = image.width;
  out.height = image.height;
  out.alpha = (image.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  image.format = PNG_FORMAT_RGB;
  out.rgb.resize(PNG_IMAGE_SIZE(image));
  return png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr) != 0;
}

}  // namespace sv::test
