// skyvane-decode: the decoder the desktop plugins and the preview window start for each
// picture, so that a fault in a parser ends this process and not the program that shows
// the picture. It reads the settings (and the label's fonts), confines itself so that it can
// open nothing at all, and only then reads a byte of the file it was handed.
//
//   skyvane-decode viewer BOX_WIDTH BOX_HEIGHT             (a viewer's picture; 0 0: the frame)
//   skyvane-decode thumbnail WIDTH HEIGHT SCALE            (a thumbnail in device pixels)
//   skyvane-decode preview STRETCH BRIGHTNESS CFA          (the preview window's answer, with
//                                                           the window's own settings)
//   skyvane-decode measure [stars]                         (a frame's star measures, for the
//                                                           file managers' columns; with its
//                                                           brightest stars, for the preview)
//
// The preview and the measure are asked to stop by SIGTERM: it answers with the picture it has, if
// any.
//
// Descriptors and the answer's layout: decoder/decoder_answer.h. Exits 0 with a picture, 1
// with a reason, 2 when started wrongly.

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/base/status.h"
#include "core/details/rows.h"
#include "core/io/reader.h"
#include "core/measure/measure.h"
#include "core/open/open_image.h"
#include "decoder/decoder_answer.h"
#include "decoder/measure_answer.h"
#include "platform/quicklook.h"
#include "render/preferences.h"
#include "render/preview_render.h"
#include "render/thumbnail_render.h"
#include "render/viewer_render.h"
#include "sandbox/confine.h"
#include "thumbnail/skyvane_thumbnail_provider.h"

namespace {

using sv::hosts::AnswerHeader;
using sv::hosts::AnswerKind;
using sv::hosts::kAnswerFd;

constexpr uint32_t kMaxSide = 1u << 20;  // beyond any picture asked for
constexpr double kMaxScale = 16;         // beyond any screen's pixel ratio

// The file handed over, read by offset; several decoding threads may read at once.
class DescriptorReader final : public sv::Reader {
 public:
  explicit DescriptorReader(int fd) : fd_(fd) {
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
      size_ = static_cast<uint64_t>(st.st_size);
  }
  uint64_t size() const override { return size_; }
  bool read(uint64_t offset, void* dst, size_t len) override {
    if (offset > size_ || len > size_ - offset) return false;
    return sv::preadFully(fd_, offset, dst, len);
  }
  bool concurrentReads() const override { return true; }

 private:
  int fd_;
  uint64_t size_ = 0;
};

bool writeAllAt(int fd, const void* bytes, size_t n, off_t offset) {
  const auto* p = static_cast<const char*>(bytes);
  while (n > 0) {
    const ssize_t w = pwrite(fd, p, n, offset);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
    offset += w;
  }
  return true;
}

AnswerHeader headerOf(sv::Status status) {
  AnswerHeader h{};
  std::memcpy(h.magic, sv::hosts::kAnswerMagic, sizeof h.magic);
  h.version = sv::hosts::kAnswerVersion;
  h.status = static_cast<int32_t>(status);
  return h;
}

// The picture's room: memory of this process (in huge pages where the system has them),
// written into the answer file in one go once the picture is done, which costs less than
// faulting in the answer file's pages one by one.
class AnswerRoom {
 public:
  ~AnswerRoom() { unmap(); }
  uint8_t* rows(uint32_t width, uint32_t height, size_t& stride) {
    unmap();
    stride = size_t{width} * 3;
    if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) return nullptr;
    const size_t bytes = stride * height;
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    madvise(p, bytes, MADV_HUGEPAGE);
    map_ = static_cast<uint8_t*>(p);
    bytes_ = bytes;
    width_ = width;
    height_ = height;
    stride_ = stride;
    return map_;
  }
  // The rows, then the header: only a finished picture gets one.
  bool finish(uint32_t flags = 0) {
    if (!map_) return false;
    AnswerHeader h = headerOf(sv::Status::Ok);
    h.flags = flags;
    h.width = width_;
    h.height = height_;
    h.stride = stride_;
    const bool written =
        writeAllAt(kAnswerFd, map_, bytes_, sizeof h) && writeAllAt(kAnswerFd, &h, sizeof h, 0);
    unmap();
    return written;
  }

 private:
  void unmap() {
    if (map_) munmap(map_, bytes_);
    map_ = nullptr;
  }
  uint8_t* map_ = nullptr;
  size_t bytes_ = 0;
  uint32_t width_ = 0, height_ = 0;
  size_t stride_ = 0;
};

int refuse(sv::Status status, std::string reason) {
  // The answer carries failures only (a budget that ran out with nothing is one too).
  if (status == sv::Status::Ok || status == sv::Status::TimeBudget)
    status = sv::Status::ResourceLimit;
  // A call the confinement refused may be why; the reason says which.
  reason = sv::hosts::withRefusedCall(std::move(reason));
  if (reason.size() > sv::hosts::kMaxReasonBytes) reason.resize(sv::hosts::kMaxReasonBytes);
  AnswerHeader h = headerOf(status);
  h.reasonBytes = static_cast<uint32_t>(reason.size());
  if (ftruncate(kAnswerFd, 0) != 0 ||
      !writeAllAt(kAnswerFd, reason.data(), reason.size(), sizeof h) ||
      !writeAllAt(kAnswerFd, &h, sizeof h, 0))
    return 2;
  return 1;
}

int viewer(uint32_t boxWidth, uint32_t boxHeight, const sv::mac::Preferences& prefs) {
  DescriptorReader reader(sv::hosts::kInputFd);
  sv::mac::ViewerRequest request;
  request.boxWidth = boxWidth;
  request.boxHeight = boxHeight;
  request.prefs = &prefs;
  AnswerRoom room;
  auto allocate = [&room](uint32_t w, uint32_t h, size_t& stride) {
    return room.rows(w, h, stride);
  };
  sv::mac::ViewerResult result;
  if (!sv::mac::renderViewerImage(reader, request, allocate, result))
    return refuse(result.status, sv::mac::viewerErrorText(result.status));
  return room.finish(result.hurried ? sv::hosts::kPictureHurried : 0)
             ? 0
             : refuse(sv::Status::ResourceLimit, "the picture could not be passed on");
}

// The thumbnail extension's picture as its reply draws it, for a host that asks in device
// pixels (KIO): the provider's own render and drawing.
int thumbnail(uint32_t width, uint32_t height, CGFloat scale, const sv::mac::Preferences& prefs) {
  DescriptorReader reader(sv::hosts::kInputFd);
  SkyvaneThumbnailProvider provider;
  provider.prepareNextRequest(prefs);
  const std::shared_ptr<QLThumbnailReply> reply =
      provider.replyForReader(reader, std::max(width, height), scale);
  if (!reply) return refuse(sv::Status::ResourceLimit, "no thumbnail: " + provider.lastRefusal());
  CGContextRef ctx = reply->createDrawnContext(scale);
  if (!ctx || CGBitmapContextGetAlphaInfo(ctx) != kCGImageAlphaNone) {
    if (ctx) CGContextRelease(ctx);
    return refuse(sv::Status::ResourceLimit, "no thumbnail: the thumbnail could not be drawn");
  }
  const auto cw = static_cast<uint32_t>(CGBitmapContextGetWidth(ctx));
  const auto ch = static_cast<uint32_t>(CGBitmapContextGetHeight(ctx));
  const size_t from = CGBitmapContextGetBytesPerRow(ctx);
  const auto* src = static_cast<const uint8_t*>(CGBitmapContextGetData(ctx));
  AnswerRoom room;
  size_t stride = 0;
  uint8_t* dst = room.rows(cw, ch, stride);
  if (dst)
    for (uint32_t y = 0; y < ch; ++y) std::memcpy(dst + y * stride, src + y * from, stride);
  CGContextRelease(ctx);
  return dst && room.finish(provider.lastHurried() ? sv::hosts::kPictureHurried : 0)
             ? 0
             : refuse(sv::Status::ResourceLimit, "no thumbnail: too large to pass on");
}

std::atomic<bool> gStop{false};  // the preview's cancel, set by SIGTERM

extern "C" void askedToStop(int) {
  gStop.store(true, std::memory_order_release);
}

// Cuts text to at most max bytes, not inside a UTF-8 sequence.
std::string clipped(std::string text, size_t max) {
  if (text.size() <= max) return text;
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

// Rows (bytes of them, may be none) then blocks, then the header.
int answerPreview(AnswerHeader h, const uint8_t* rows, size_t rowBytes, const std::string& blocks,
                  uint32_t blockCount) {
  h.blockCount = blockCount;
  h.blockBytes = blocks.size();
  const bool written = writeAllAt(kAnswerFd, rows, rowBytes, sizeof h) &&
                       writeAllAt(kAnswerFd, blocks.data(), blocks.size(),
                                  static_cast<off_t>(sizeof h + rowBytes)) &&
                       writeAllAt(kAnswerFd, &h, sizeof h, 0);
  return written ? 0 : refuse(sv::Status::ResourceLimit, "the preview could not be passed on");
}

int listing(const sv::mac::XpsmPreview& preview) {
  AnswerHeader h = headerOf(sv::Status::Ok);
  h.kind = static_cast<uint32_t>(AnswerKind::Listing);
  h.flags = preview.wrapLines ? sv::hosts::kListingWraps : 0;
  std::string blocks;
  for (const std::string* line : {&preview.headline, &preview.processes, &preview.footnote})
    sv::hosts::appendBlock(blocks, clipped(*line, sv::hosts::kMaxListingLineBytes));
  sv::hosts::appendBlock(blocks, clipped(preview.text, sv::hosts::kMaxListingTextBytes));
  return answerPreview(h, nullptr, 0, blocks, sv::hosts::kListingBlocks);
}

// The preview window's answer: a listing, a listing kind that could not be read, or the
// picture with the sidebar's rows.
int preview(const sv::mac::Preferences& prefs) {
  DescriptorReader reader(sv::hosts::kInputFd);
  sv::mac::XpsmPreview text;
  int code = sv::mac::loadXpsmPreview(reader, text);
  if (code == 0) code = sv::mac::loadSeqPreview(reader, text);
  if (code > 0) return listing(text);
  if (code < 0) {
    AnswerHeader h = headerOf(sv::Status::Ok);
    h.kind = static_cast<uint32_t>(AnswerKind::Unreadable);
    return answerPreview(h, nullptr, 0, {}, 0);
  }
  sv::mac::PreviewResult result;
  if (!sv::mac::renderPreview(reader, &gStop, result, &prefs))
    return refuse(result.status, result.reason);
  std::string blocks;
  uint32_t count = 0;
  for (const sv::DetailRow& row : sv::detailRows(result.metadata)) {
    if (count == 2 * sv::hosts::kMaxDetailRows) break;
    sv::hosts::appendBlock(blocks, clipped(row.label, sv::hosts::kMaxDetailBytes));
    sv::hosts::appendBlock(blocks, clipped(row.value, sv::hosts::kMaxDetailBytes));
    count += 2;
  }
  const size_t width = CGImageGetWidth(result.image), height = CGImageGetHeight(result.image);
  CFDataRef pixels = CGDataProviderCopyData(CGImageGetDataProvider(result.image));
  const size_t rowBytes = width * 3;
  if (!pixels || CGImageGetBitsPerPixel(result.image) != 24 ||
      CGImageGetBytesPerRow(result.image) != rowBytes ||
      static_cast<size_t>(CFDataGetLength(pixels)) < rowBytes * height) {
    if (pixels) CFDataRelease(pixels);
    return refuse(sv::Status::ResourceLimit, "the picture could not be passed on");
  }
  AnswerHeader h = headerOf(sv::Status::Ok);
  h.width = static_cast<uint32_t>(width);
  h.height = static_cast<uint32_t>(height);
  h.stride = rowBytes;
  const int exitCode = answerPreview(h, CFDataGetBytePtr(pixels), rowBytes * height, blocks, count);
  CFDataRelease(pixels);
  return exitCode;
}

// The frame's measures as name, value blocks; no rows.
int measure(bool stars) {
  DescriptorReader reader(sv::hosts::kInputFd);
  sv::ImageDesc desc;
  sv::Status s = sv::openImage(reader, desc, -1);
  sv::FrameMeasures m;
  if (s == sv::Status::Ok) {
    sv::MeasureOptions opts;
    opts.cancel = &gStop;
    opts.frame.cancel = &gStop;
    opts.keepStars = stars;
    s = sv::measureImage(reader, desc, opts, m);
  }
  if (s != sv::Status::Ok) return refuse(s, std::string("no measures: ") + sv::statusText(s));
  std::string blocks;
  uint32_t count = 0;
  for (const auto& [name, value] : sv::hosts::measurePairs(m)) {
    sv::hosts::appendBlock(blocks, name);
    sv::hosts::appendBlock(blocks, value);
    count += 2;
  }
  AnswerHeader h = headerOf(sv::Status::Ok);
  h.kind = static_cast<uint32_t>(AnswerKind::Measures);
  return answerPreview(h, nullptr, 0, blocks, count);
}

bool number(const char* text, uint32_t limit, uint32_t& value) {
  return sv::parseU32(sv::spanOf(text), value) && value <= limit;
}

// The pixel ratio exactly as the host has it (the caller writes it with %a).
bool ratio(const char* text, double& value) {
  char* end = nullptr;
  value = std::strtod(text, &end);
  return end && end != text && *end == 0 && value > 0 && value <= kMaxScale;
}

}  // namespace

int main(int argc, char** argv) {
  // Nothing of the starting program's but the three descriptors is ours to hold.
  syscall(SYS_close_range, sv::hosts::kLifeFd + 1, ~0U, 0);
  uint32_t a = 0, b = 0;
  double scale = 1;
  const bool isViewer = argc == 4 && std::strcmp(argv[1], "viewer") == 0 &&
                        number(argv[2], kMaxSide, a) && number(argv[3], kMaxSide, b);
  const bool isThumbnail = argc == 5 && std::strcmp(argv[1], "thumbnail") == 0 &&
                           number(argv[2], kMaxSide, a) && number(argv[3], kMaxSide, b) &&
                           ratio(argv[4], scale);
  uint32_t stretch = 0, brightness = 0, cfa = 0;
  const bool isPreview = argc == 5 && std::strcmp(argv[1], "preview") == 0 &&
                         number(argv[2], 1, stretch) && number(argv[3], 2, brightness) &&
                         number(argv[4], 2, cfa);
  const bool withStars = argc == 3 && std::strcmp(argv[2], "stars") == 0;
  const bool isMeasure = (argc == 2 || withStars) && std::strcmp(argv[1], "measure") == 0;
  struct stat st {};
  if ((!isViewer && !isThumbnail && !isPreview && !isMeasure) ||
      fstat(sv::hosts::kInputFd, &st) != 0 || fstat(kAnswerFd, &st) != 0) {
    std::fprintf(stderr,
                 "skyvane-decode: started by the Skyvane plugins and preview window, not by hand\n"
                 "usage: skyvane-decode viewer BOX_WIDTH BOX_HEIGHT 3<FILE 4<>ANSWER\n"
                 "       skyvane-decode thumbnail WIDTH HEIGHT SCALE 3<FILE 4<>ANSWER\n"
                 "       skyvane-decode preview STRETCH BRIGHTNESS CFA 3<FILE 4<>ANSWER\n"
                 "       skyvane-decode measure [stars] 3<FILE 4<>ANSWER\n");
    return 2;
  }
  if (isPreview || isMeasure) {
    struct sigaction stop {};
    stop.sa_handler = askedToStop;
    sigaction(SIGTERM, &stop, nullptr);
  }
  if (isMeasure) {
    // A measure needs no settings: the pixels alone.
    [[maybe_unused]] const sv::hosts::ConfineReport confined = sv::hosts::confineDecoder();
    return measure(withStars);
  }
  if (isPreview) {
    // The window's settings, as it shows them; a preview has no label to draw.
    sv::mac::Preferences prefs;
    prefs.autoStretch = stretch != 0;
    prefs.brightness = static_cast<sv::mac::Brightness>(brightness);
    prefs.cfa = static_cast<int32_t>(cfa);
    [[maybe_unused]] const sv::hosts::ConfineReport confined = sv::hosts::confineDecoder();
    return preview(prefs);
  }
  // Settings and fonts first: once confined, nothing can be opened.
  const sv::mac::Preferences prefs = sv::mac::loadPreferences();
  if (prefs.labelFormat) sv::mac::prepareFormatLabel();
  [[maybe_unused]] const sv::hosts::ConfineReport confined = sv::hosts::confineDecoder();
  return isViewer ? viewer(a, b, prefs) : thumbnail(a, b, scale, prefs);
}
