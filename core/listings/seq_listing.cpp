#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "core/listings/seq.h"

namespace sv {

namespace {

constexpr size_t kMaxRows = 5000;          // the table stays readable and bounded
constexpr size_t kMaxExcludedListed = 30;  // indices named in the excluded line

// snprintf never writes past the buffer; a longer text is cut, not overrun.
__attribute__((format(printf, 2, 3))) void appendf(std::string& out, const char* fmt, ...) {
  char text[256];
  va_list args;
  va_start(args, fmt);
  vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  out += text;
}

// The table's optional columns: registration values when the sequence is registered,
// median and noise once any frame has one.
struct Columns {
  bool reg = false;
  bool median = false;
  bool noise = false;
};

Columns columnsOf(const SeqDoc& doc) {
  Columns c;
  c.reg = doc.registered();
  for (const SeqFrame& f : doc.frames) {
    c.median = c.median || f.hasMedian;
    c.noise = c.noise || f.hasNoise;
  }
  return c;
}

// Seeing over the selected frames: median, best and worst FWHM, and the median star count.
void appendQuality(const SeqDoc& doc, std::string& out) {
  double med = 0;
  if (doc.medianFwhm(med)) {
    const SeqFrame* best = nullptr;
    const SeqFrame* worst = nullptr;
    for (const SeqFrame& f : doc.frames) {
      if (!f.included || !f.hasReg || !(f.fwhm > 0)) continue;
      if (!best || f.fwhm < best->fwhm) best = &f;
      if (!worst || f.fwhm > worst->fwhm) worst = &f;
    }
    appendf(out,
            "FWHM of selected frames: median %.2f, best %.2f (frame %d), worst %.2f (frame %d)\r\n",
            med, best->fwhm, best->index, worst->fwhm, worst->index);
  }
  double stars = 0;
  if (doc.medianStars(stars)) appendf(out, "Stars in selected frames: median %.0f\r\n", stars);
}

// The frames left out of the stack, the first kMaxExcludedListed of them by number.
void appendExcluded(const SeqDoc& doc, std::string& out) {
  size_t excluded = 0;
  for (const SeqFrame& f : doc.frames)
    if (!f.included) ++excluded;
  if (excluded == 0) return;
  out += excluded == 1 ? "Excluded frame: " : "Excluded frames: ";
  size_t listed = 0;
  for (const SeqFrame& f : doc.frames) {
    if (f.included) continue;
    if (listed == kMaxExcludedListed) break;
    if (listed > 0) out += ", ";
    appendf(out, "%d", f.index);
    ++listed;
  }
  if (excluded > kMaxExcludedListed) appendf(out, ", and %zu more", excluded - kMaxExcludedListed);
  out += "\r\n";
}

void appendTableHead(const Columns& c, std::string& out) {
  out += "Frame  Used";
  if (c.reg) out += "    FWHM   wFWHM   Round   Stars   Background";
  if (c.median) out += "      Median";
  if (c.noise) out += "       Noise";
  out += "\r\n";
}

// One frame's row; "-" where the frame lacks a value its column shows.
void appendRow(const SeqFrame& f, const Columns& c, std::string& out) {
  appendf(out, "%5d  %4s", f.index, f.included ? "yes" : "no");
  if (c.reg) {
    if (f.hasReg)
      appendf(out, "  %6.2f  %6.2f  %6.2f  %6d  %11.5g", f.fwhm, f.wfwhm, f.roundness, f.stars,
              f.background);
    else
      appendf(out, "  %6s  %6s  %6s  %6s  %11s", "-", "-", "-", "-", "-");
  }
  if (c.median) {
    if (f.hasMedian)
      appendf(out, "  %10.5g", f.median);
    else
      appendf(out, "  %10s", "-");
  }
  if (c.noise) {
    if (f.hasNoise)
      appendf(out, "  %10.5g", f.noise);
    else
      appendf(out, "  %10s", "-");
  }
  out += "\r\n";
}

}  // namespace

std::string formatSeqListing(const SeqDoc& doc) {
  const Columns columns = columnsOf(doc);
  std::string out;
  if (columns.reg) {
    appendQuality(doc, out);
  } else if (doc.regLayer == -2) {
    out += "Registration data is in an older Siril format and is not shown.\r\n";
  }
  appendExcluded(doc, out);
  if (!out.empty()) out += "\r\n";

  appendTableHead(columns, out);
  const size_t rows = std::min(doc.frames.size(), kMaxRows);
  for (size_t i = 0; i < rows; ++i) appendRow(doc.frames[i], columns, out);
  if (doc.frames.size() > kMaxRows)
    appendf(out, "... and %zu more frames\r\n", doc.frames.size() - kMaxRows);
  if (doc.partial)
    out += "The file is larger than can be shown in full; the listing stops here.\r\n";
  return out;
}

}  // namespace sv
