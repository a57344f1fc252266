// A private temporary folder for the files a test generates, and one way of writing them.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace sv::test {

// Writes bytes to path, making its folders first; false when the file was not written whole.
inline bool writeFile(const std::string& path, std::string_view bytes) {
  std::error_code ec;
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  return !out.fail();
}

inline bool writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  return writeFile(path,
                   std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// A private folder under the system's temporary folder, removed with everything in it.
// path() is empty when the folder could not be made.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "skyvane-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  // Writes name (a text or a byte vector) into the folder and returns its path.
  std::string write(const std::string& name, std::string_view bytes) const {
    const std::string path = *this / name;
    writeFile(path, bytes);
    return path;
  }
  std::string write(const std::string& name, const std::vector<uint8_t>& bytes) const {
    const std::string path = *this / name;
    writeFile(path, bytes);
    return path;
  }

 private:
  std::string path_;
};

}  // namespace sv::test
