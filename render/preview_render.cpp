/*
 * Turns an image file into a picture with its metadata, and two kinds of listing file into a
 * headline, summary and text. Rendering opens the image, takes its metadata, then decodes up to
 * twice: a quick pass when the file carries a readable embedded thumbnail, then a full pass whose
 * picture is preferred. The quick picture is held back as the fallback when the full pass is
 * cancelled or fails. The functions that take a path open the file and hand the reader to their
 * counterpart.
 */
#include "render/preview_render.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "core/base/failure.h"
#include "core/decode/decode.h"
#include "core/image/image_desc.h"
#include "core/image/rgb8_image.h"
#include "core/listings/seq.h"
#include "core/listings/xpsm.h"
#include "core/open/open_image.h"
#include "render/preferences.h"
#include "render/thumbnail_render.h"

namespace sv::mac {

namespace {

constexpr uint64_t kPassByteBudget = 805306368;  // 768 MiB of pixel rows per pass
constexpr uint32_t kPassLimit = 3;
constexpr size_t kSummaryBytes = 1024;

// The created image belongs to out from here on: its destructor or next reset() releases it.
bool publish(const Rgb8Image& image, PreviewResult& out) {
  out.width = image.width;
  out.height = image.height;
  out.image = createCGImage(image);
  return out.image != nullptr;
}

// "a\r\nb" becomes "a\nb"; a lone carriage return vanishes too, joining the text on its two sides.
void dropCarriageReturns(std::string& text) {
  std::erase(text, '\r');
}

// Zero takes the plural: "0 frames", "1 frame", "2 frames".
const char* pluralS(size_t count) {
  return count == 1 ? "" : "s";
}

}  // namespace

PreviewResult::~PreviewResult() {
  CGImageRelease(image);
}

void PreviewResult::reset() {
  CGImageRelease(image);
  // Nulled after the release, or the destructor would release the same image a second time.
  image = nullptr;
  metadata = Metadata();
  width = height = 0;
  status = Status::Ok;
  reason.clear();
}

namespace {

// One pass with the decoder's own status: Ok when image holds a picture (one cut short by
// its budget included), Malformed when a decode that succeeded left no pixels.
Status decodePass(Reader& reader, const ImageDesc& desc, const std::atomic<bool>* cancel,
                  bool quickPass, Rgb8Image& image, DecodeInfo& info, const Preferences* prefs) {
  DecodeOptions options;
  options.maxSize = kPreviewMaxSize;
  // Without preferences the decoder's own default options stand.
  if (prefs) applyPreferences(options, *prefs);
  options.forceThumbnail = quickPass;
  options.passLimit = kPassLimit;
  options.completePartial = !quickPass;

  // Each pass has a budget of its own, started now.
  Budget budget;
  budget.timeMs = quickPass ? kQuickPassMs : kFullPassMs;
  budget.maxBytes = kPassByteBudget;
  budget.cancel = cancel;
  budget.start = std::chrono::steady_clock::now();
  budget.bytesRead = 0;

  const Status s = decodeThumbnail(reader, desc, options, budget, image, &info);
  // TimeBudget goes on to the pixel check, since a pass stopped by the clock may still have left a
  // usable picture.
  if (s != Status::Ok && s != Status::TimeBudget) return s;
  if (image.width != 0 && image.height != 0 && !image.pixels.empty()) return Status::Ok;
  // With no pixels, Ok turns into Malformed, while TimeBudget is returned as it is, so the caller
  // learns that time ran out.
  return s == Status::Ok ? Status::Malformed : s;
}

}  // namespace

bool decodeOnce(Reader& reader, const ImageDesc& desc, const std::atomic<bool>* cancel,
                bool quickPass, Rgb8Image& image, DecodeInfo& info, const Preferences* prefs) {
  return decodePass(reader, desc, cancel, quickPass, image, info, prefs) == Status::Ok;
}

bool renderPreview(Reader& reader, const std::atomic<bool>* cancel, PreviewResult& out,
                   const Preferences* prefs) {
  out.reset();
  clearFailure();
  ImageDesc desc;
  if (Status s = openImage(reader, desc, -1); s != Status::Ok) {
    out.status = s;
    out.reason = failureReason(s);
    return false;
  }
  // Stored before any decoding, so the metadata stays in out even when no picture can be made.
  out.metadata = extractMetadata(desc);

  Rgb8Image quick;
  bool haveQuick = false;
  if (desc.hasThumbnail && isBlockReadable(desc.thumbnail)) {
    DecodeInfo info;
    haveQuick = decodeOnce(reader, desc, cancel, true, quick, info, prefs);
  }

  // A cancel that arrives after a successful quick pass still returns true with that picture;
  // Canceled is reported only when there is nothing to show.
  if (cancel && cancel->load(std::memory_order_acquire)) {
    if (haveQuick) return publish(quick, out);
    out.status = Status::Canceled;
    return false;
  }

  Rgb8Image full;
  DecodeInfo info;
  // Calls decodePass rather than decodeOnce because the exact status is needed for the failure
  // answer below.
  const Status fullPass = decodePass(reader, desc, cancel, false, full, info, prefs);
  if (fullPass == Status::Ok) return publish(full, out);
  // The quick picture stands in; without one, the full pass's own status is the answer.
  if (haveQuick) return publish(quick, out);
  out.status = fullPass;
  out.reason = failureReason(fullPass);
  return false;
}

bool renderPreviewFromFile(const char* path, const std::atomic<bool>* cancel, PreviewResult& out,
                           const Preferences* prefs) {
  // Reset here as well, because a failed open returns before renderPreview() could clear an
  // earlier result.
  out.reset();
  FileReader reader;
  if (!path || !reader.open(path)) {
    out.status = Status::ReadError;
    out.reason = "the file " + reader.failure();
    return false;
  }
  return renderPreview(reader, cancel, out, prefs);
}

// Returns 1 when out is filled, 0 when the file cannot be opened or is of another kind, and -1
// when it is recognised but cannot be read.
int loadXpsmPreview(const char* path, XpsmPreview& out) {
  out = XpsmPreview();
  FileReader reader;
  if (!path || !reader.open(path)) return 0;
  return loadXpsmPreview(reader, out);
}

int loadXpsmPreview(Reader& reader, XpsmPreview& out) {
  out = XpsmPreview();
  if (!isXpsm(reader)) return 0;
  XpsmDoc doc;
  if (readXpsm(reader, doc) != Status::Ok) return -1;

  char line[96];
  // Instances are counted only when there are no icons: 0 icons and 3 instances give "3 process
  // instances", 2 icons and 3 instances give "2 process icons".
  if (doc.icons.empty() && !doc.instances.empty())
    std::snprintf(line, sizeof line, "%zu process instance%s", doc.instances.size(),
                  pluralS(doc.instances.size()));
  else
    std::snprintf(line, sizeof line, "%zu process icon%s", doc.icons.size(),
                  pluralS(doc.icons.size()));
  out.headline = line;
  out.processes = doc.processSummary(kSummaryBytes);
  if (!doc.generator.empty()) out.footnote = "Saved by " + doc.generator;
  if (doc.partial) {
    if (!out.footnote.empty()) out.footnote += ". ";
    out.footnote += "Only part of this file could be read.";
  }
  out.text = formatXpsmListing(doc);
  dropCarriageReturns(out.text);
  return 1;
}

int loadSeqPreview(const char* path, XpsmPreview& out) {
  out = XpsmPreview();
  FileReader reader;
  if (!path || !reader.open(path)) return 0;
  return loadSeqPreview(reader, out);
}

int loadSeqPreview(Reader& reader, XpsmPreview& out) {
  out = XpsmPreview();
  if (!isSirilSeq(reader)) return 0;
  SeqDoc doc;
  if (readSirilSeq(reader, doc) != Status::Ok) return -1;

  // A positive declared count wins over the frames actually read: 120 declared with 80 read shows
  // 120.
  const size_t frames =
      doc.declaredCount > 0 ? static_cast<size_t>(doc.declaredCount) : doc.frames.size();
  char line[128];
  std::snprintf(line, sizeof line, "%zu frame%s, %u selected", frames, pluralS(frames),
                doc.selectedCount);
  out.headline = line;

  out.processes = doc.typeName();
  // Any other layer count adds no colour note.
  if (doc.layers == 3)
    out.processes += ", color";
  else if (doc.layers == 1)
    out.processes += ", mono";
  double fwhm = 0;
  // A registered sequence without a median falls to the next branch, which leaves the figure out.
  if (doc.registered() && doc.medianFwhm(fwhm)) {
    char reg[64];
    std::snprintf(reg, sizeof reg, ", registered, median FWHM %.2f", fwhm);
    out.processes += reg;
  } else if (doc.registered()) {
    out.processes += ", registered";
  } else {
    out.processes += ", not registered";
  }

  char version[64];
  std::snprintf(version, sizeof version, "Siril sequence, format version %d", doc.version);
  out.footnote = version;
  if (!doc.name.empty()) out.footnote += ": " + doc.name;
  if (doc.partial) out.footnote += ". Only part of this file could be read.";

  out.text = formatSeqListing(doc);
  dropCarriageReturns(out.text);
  // Set after the reset at the top, which would otherwise put the default back.
  out.wrapLines = false;
  return 1;
}

}  // namespace sv::mac
