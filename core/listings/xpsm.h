// PixInsight process-icon files (.xpsm): process instances with their parameters,
// tables and nested instances, the icons that refer to them, and their text listing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/base/status.h"
#include "core/io/reader.h"

namespace sv {

struct XpsmParam {
  std::string id;
  std::string value;
};

struct XpsmTable {
  std::string id;
  uint32_t rowCount = 0;          // every tr met (saturating)
  std::vector<std::string> rows;  // the first rows, cells as "id=value" joined by ", "
};

struct XpsmInstance {
  std::string cls;  // process class
  std::string id;
  std::string description;
  int32_t parent = -1;  // index of the enclosing instance; -1 directly under the root
  std::vector<XpsmParam> params;
  std::vector<XpsmTable> tables;
  std::vector<std::string> extras;  // other child elements: "name [a=v, ...]: text"
};

struct XpsmIcon {
  std::string id;
  std::string instance;  // id of the instance it runs
};

struct XpsmDoc {
  std::string generator;                // e.g. "PixInsight Core 1.9.3 (x64)"; empty if not found
  std::vector<XpsmInstance> instances;  // nested ones included, in order of their start tags
  std::vector<XpsmIcon> icons;
  bool partial = false;  // something was dropped at a limit or by damaged XML

  XpsmDoc() = default;
  XpsmDoc(const XpsmDoc&) = default;
  XpsmDoc& operator=(const XpsmDoc&) = default;
  XpsmDoc(XpsmDoc&&) = default;
  XpsmDoc& operator=(XpsmDoc&&) = default;

  // "A (2), B, ..." of the processes the icons run (or of the top-level instances
  // when there are no icons), at most about maxLen bytes.
  std::string processSummary(size_t maxLen) const;
  size_t distinctProcesses() const;
  // Index of the first instance whose id equals icon.instance; -1 when none.
  int instanceFor(const XpsmIcon& icon) const;
};

// True when the first element within the first 4096 bytes is <xpsm>.
bool isXpsm(Reader& r);
// Resets doc, then reads the whole file. A damaged or oversized document keeps what was
// read and sets partial; without an xpsm root doc stays empty and NotRecognized is given.
Status readXpsm(Reader& r, XpsmDoc& doc);
// Lines end with CR LF.
std::string formatXpsmListing(const XpsmDoc& doc);

}  // namespace sv
