// MD5 of a byte string, as the freedesktop thumbnail cache names its entries after it.
#pragma once

#include <cstddef>
#include <string>

namespace sv {

// The 32 lower-case hexadecimal digits of the MD5 of size bytes at data (none read when size
// is 0). Not for anything that needs a secure hash: the cache names are all it serves.
std::string md5Hex(const void* data, size_t size);
inline std::string md5Hex(const std::string& bytes) {
  return md5Hex(bytes.data(), bytes.size());
}

}  // namespace sv
