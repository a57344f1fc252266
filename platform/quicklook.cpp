#include "platform/quicklook.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// False for a broken escape or an escaped NUL, which no file name can hold.
bool percentDecode(const std::string& in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    if (i + 2 >= in.size()) return false;
    int hi = hexValue(in[i + 1]);
    int lo = hexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    char c = static_cast<char>(hi * 16 + lo);
    if (c == '\0') return false;
    out += c;
    i += 2;
  }
  return true;
}

bool startsWithNoCase(const std::string& s, const char* prefix) {
  size_t n = strlen(prefix);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    char a = s[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != prefix[i]) return false;
  }
  return true;
}

// "scheme://" with a scheme of letters, digits, '+', '-' and '.', starting with a letter.
bool hasScheme(const std::string& s) {
  size_t colon = s.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  char first = s[0];
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) return false;
  for (size_t i = 1; i < colon; ++i) {
    char c = s[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return s.compare(colon + 1, 2, "//") == 0;
}

std::string absolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  std::vector<char> buf(4096);
  while (!getcwd(buf.data(), buf.size())) {
    if (buf.size() >= (1u << 20)) return "/" + path;  // no usable working directory
    buf.resize(buf.size() * 2);
  }
  std::string dir(buf.data());
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir + path;
}

}  // namespace

std::optional<NSURL> NSURL::fileURLWithPath(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  NSURL url;
  url.isFile_ = true;
  url.path_ = absolutePath(path);
  return url;
}

std::optional<NSURL> NSURL::URLWithString(const std::string& text) {
  if (text.empty() || text.find('\0') != std::string::npos) return std::nullopt;
  if (startsWithNoCase(text, "file:")) {
    std::string rest = text.substr(5);
    std::string host;
    if (rest.compare(0, 2, "//") == 0) {
      size_t slash = rest.find('/', 2);
      host = rest.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
      rest = slash == std::string::npos ? std::string() : rest.substr(slash);
    }
    size_t cut = rest.find_first_of("?#");
    if (cut != std::string::npos) rest.resize(cut);
    NSURL url;
    url.text_ = text;
    bool local = host.empty() || (host.size() == 9 && startsWithNoCase(host, "localhost"));
    if (!local) return url;  // a file on another machine is not ours to open
    if (rest.empty() || rest[0] != '/') return std::nullopt;
    if (!percentDecode(rest, url.path_)) return std::nullopt;
    url.isFile_ = true;
    return url;
  }
  if (hasScheme(text)) {
    NSURL url;
    url.text_ = text;
    return url;
  }
  return fileURLWithPath(text);
}

std::string NSURL::lastPathComponent() const {
  std::string p = isFile_ ? path_ : text_;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p == "/") return "";
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string NSURL::absoluteString() const {
  if (!isFile_) return text_;
  static const char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (char ch : path_) {
    auto c = static_cast<unsigned char>(ch);
    // RFC 3986's unreserved characters, its sub-delimiters but ';', ':', '@' and '/': what
    // GLib's g_filename_to_uri leaves as they are, so that the thumbnail cache's names,
    // the MD5 of this text, are the ones the file managers compute.
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 (c != 0 && std::strchr("-_.~!$&'()*+,=:@/", c) != nullptr);
    if (plain) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::shared_ptr<QLThumbnailReply> QLThumbnailReply::replyWithContextSize(
    CGSize contextSize, DrawingBlock drawingBlock) {
  return std::make_shared<QLThumbnailReply>(contextSize, std::move(drawingBlock));
}

bool QLThumbnailReply::drawInContext(CGContextRef ctx) {
  if (!drawingBlock_) return false;
  DrawingBlock block = std::move(drawingBlock_);
  drawingBlock_ = nullptr;
  return block(ctx);
}

CGContextRef QLThumbnailReply::createDrawnContext(CGFloat scale) {
  constexpr double kMaxSide = 32768;  // far beyond any thumbnail; bounds a bad reply
  if (!(scale > 0) || !std::isfinite(scale)) return nullptr;
  double w = std::round(contextSize_.width * scale);
  double h = std::round(contextSize_.height * scale);
  if (!(w >= 0.0) || !(h >= 0.0) || w > kMaxSide || h > kMaxSide) return nullptr;
  CGColorSpaceRef space = CGColorSpaceCreateWithName(kCGColorSpaceSRGB);
  CGContextRef ctx =
      CGBitmapContextCreate(nullptr, static_cast<size_t>(std::max(1.0, w)),
                            static_cast<size_t>(std::max(1.0, h)), 8, 0, space, kCGImageAlphaNone);
  CGColorSpaceRelease(space);
  if (!ctx) return nullptr;
  CGContextScaleCTM(ctx, scale, scale);
  if (!drawInContext(ctx)) {
    CGContextRelease(ctx);
    return nullptr;
  }
  return ctx;
}

void QLThumbnailProvider::provideThumbnailForFileRequest(const QLFileThumbnailRequest&,
                                                         CompletionHandler handler) {
  if (handler) handler(nullptr, std::nullopt);
}
