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

}  // namespace

std::string formatSeqListing(const SeqDoc& doc) {
  const bool regColumns = doc.registered();
  bool medianColumn = false, noiseColumn = false;
  for (const SeqFrame& f : doc.frames) {
    medianColumn = medianColumn || f.hasMedian;
    noiseColumn = noiseColumn || f.hasNoise;
  }

  std::string out;
  if (regColumns) {
    double med = 0;
    if (doc.medianFwhm(med)) {
      const SeqFrame* best = nullptr;
      const SeqFrame* worst = nullptr;
      for (const SeqFrame& f : doc.frames) {
        if (!f.included || !f.hasReg || !(f.fwhm > 0)) continue;
        if (!best || f.fwhm < best->fwhm) best = &f;
        if (!worst || f.fwhm > worst->fwhm) worst = &f;
      }
      appendf(
          out,
          "FWHM of selected frames: median %.2f, best %.2f (frame %d), worst %.2f (frame %d)\r\n",
          med, best->fwhm, best->index, worst->fwhm, worst->index);
    }
    double stars = 0;
    if (doc.medianStars(stars)) appendf(out, "Stars in selected frames: median %.0f\r\n", stars);
  } else if (doc.regLayer == -2) {
    out += "Registration data is in an older Siril format and is not shown.\r\n";
  }

  size_t excluded = 0;
  for (const SeqFrame& f : doc.frames)
    if (!f.included) ++excluded;
  if (excluded > 0) {
    out += excluded == 1 ? "Excluded frame: " : "Excluded frames: ";
    size_t listed = 0;
    for (const SeqFrame& f : doc.frames) {
      if (f.included) continue;
      if (listed == kMaxExcludedListed) break;
      if (listed > 0) out += ", ";
      appendf(out, "%d", f.index);
      ++listed;
    }
    if (excluded > kMaxExcludedListed)
      appendf(out, ", and %zu more", excluded - kMaxExcludedListed);
    out += "\r\n";
  }

  if (!out.empty()) out += "\r\n";

  out += "Frame  Used";
  if (regColumns) out += "    FWHM   wFWHM   Round   Stars   Background";
  if (medianColumn) out += "      Median";
  if (noiseColumn) out += "       Noise";
  out += "\r\n";

  size_t rows = 0;
  for (const SeqFrame& f : doc.frames) {
    if (rows == kMaxRows) break;
    appendf(out, "%5d  %4s", f.index, f.included ? "yes" : "no");
    if (regColumns) {
      if (f.hasReg)
        appendf(out, "  %6.2f  %6.2f  %6.2f  %6d  %11.5g", f.fwhm, f.wfwhm, f.roundness, f.stars,
                f.background);
      else
        appendf(out, "  %6s  %6s  %6s  %6s  %11s", "-", "-", "-", "-", "-");
    }
    if (medianColumn) {
      if (f.hasMedian)
        appendf(out, "  %10.5g", f.median);
      else
        appendf(out, "  %10s", "-");
    }
    if (noiseColumn) {
      if (f.hasNoise)
        appendf(out, "  %10.5g", f.noise);
      else
        appendf(out, "  %10s", "-");
    }
    out += "\r\n";
    ++rows;
  }
  if (doc.frames.size() > kMaxRows)
    appendf(out, "... and %zu more frames\r\n", doc.frames.size() - kMaxRows);
  if (doc.partial)
    out += "The file is larger than can be shown in full; the listing stops here.\r\n";
  return out;
}

}  // namespace sv
