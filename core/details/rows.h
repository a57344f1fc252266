// The observation details as labelled rows and column texts: one formatter for the preview's
// sidebar and for every file manager's columns and property pages, so that all of them say
// the same thing the same way.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/limits.h"
#include "core/base/status.h"
#include "core/details/metadata.h"

namespace sv {

enum class Detail {
  Object,
  FrameType,
  Filter,
  Exposure,
  Session,
  Camera,
  Telescope,
  SensorTemp,
  Gain,
  Binning,
  Scale,
  Hfr,
  Fwhm,
  Ra,
  Dec,
  Size,
  Format,
  // A capture of many frames (SER).
  Frames,
  Duration,
  FrameRate,
  Start,
  Observer,
  Depth,
  Colour,
};

struct DetailRow {
  Detail detail;
  const char* label;  // "Object", "Type", …: the sidebar's words
  std::string value;
};

// Only the details present in m, in display order; a capture of many frames (m.frames) has
// rows of its own: what it holds and when, then the one frame shown.
std::vector<DetailRow> detailRows(const Metadata& m);

// An exposure in seconds: one decimal from 1 s up, three significant digits below, so a
// 5 ms frame does not read as "0.0 s".
std::string exposureText(double seconds);

// The start of the exposure as "YYYY-MM-DD HH:MM:SS UTC" (a date alone when no time is
// written, fractions of a second dropped); as written when it is no such time; empty when
// absent. The one way every surface writes a time.
std::string observedText(const Metadata& m);

// "Label: value" of each of rows whose detail is in which, joined by "; "; empty when none.
std::string detailLine(const std::vector<DetailRow>& rows, const std::vector<Detail>& which);

// The list-view columns of the file managers, in their order.
enum class Column {
  Object,
  FrameType,
  Filter,
  Exposure,
  Gain,
  SensorTemp,
  Observed,
  Camera,
  Telescope
};

struct ColumnInfo {
  Column column;
  const char* attribute;    // a file manager's attribute name, unique to Skyvane
  const char* label;        // the column's heading
  const char* description;  // one line for the column chooser
  bool numeric;             // right-aligned
};

const std::vector<ColumnInfo>& detailColumns();

// The column's text for m, in the sidebar's words; empty when the detail is absent.
// Nautilus and Nemo sort extension columns by strcmp of these texts, in any locale, and take
// no other key, so a number is led by an unseen key of Unicode tag characters (default
// ignorable: Pango gives them no width) that orders it by value on both sides of zero, and
// times are ISO dates. Nothing visible is added: every character shown widens the column.
std::string columnText(const Metadata& m, Column column);

// text, a number first, led by that unseen key: strcmp then orders such texts by the number.
std::string sortable(const std::string& text);

// What a file manager's module reads of one file: the details and the observing site.
struct FileDetails {
  Metadata metadata;
  Opt<double> siteLatitude;   // degrees, north positive
  Opt<double> siteLongitude;  // degrees, east positive
};

// The most a module reads of one file, and the longest it spends before giving up: a
// header is read, never pixels, and a damaged or hostile file gets empty cells, never a hang.
// 32 MiB: XISF headers up to 16 MiB; a SER capture's ranking reads its own bytes on top of
// the frame it shows, within its own second.
inline constexpr uint64_t kDetailReadBytes = 33554432 + Limits().serRankBytes;
inline constexpr uint32_t kDetailTimeMs = 2000;
static_assert(Limits().serRankTimeMs <= kDetailTimeMs / 2, "the ranking leaves time for the rest");

// Reads the header of the regular file at path (a FIFO or device is refused before any
// read). On failure out is empty and the status says why: ReadError when it cannot be
// opened, NotRecognized when it is no image Skyvane reads, ResourceLimit when the header
// would take more bytes or time than the bounds above.
Status readFileDetails(const char* path, FileDetails& out);
Status readFileDetails(const char* path, uint64_t maxBytes, uint32_t timeMs, FileDetails& out);

}  // namespace sv
