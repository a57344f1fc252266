// Process-icon files: recognition, the document, its listing and the summary line.
#include <string>

#include "core/io/reader.h"
#include "core/listings/xpsm.h"

namespace {
constexpr size_t kListingCap = 1048576;
// Past the cap only the line under way is finished: a stored string (within the reader's
// 2 MiB text budget) or a long id, its indentation, and the closing sentence.
constexpr size_t kListingSlack = 2097152 + 65536 + 4096 + 256;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sv::MemoryReader r(data, size);
  (void)sv::isXpsm(r);
  sv::XpsmDoc doc;
  sv::Status s = sv::readXpsm(r, doc);
  if (s != sv::Status::Ok) {
    if (!doc.instances.empty() || !doc.icons.empty()) __builtin_trap();  // refused: nothing kept
    return 0;
  }
  if (doc.instances.size() > 2048 || doc.icons.size() > 2048) __builtin_trap();
  for (size_t i = 0; i < doc.instances.size(); ++i) {
    int32_t parent = doc.instances[i].parent;
    if (parent >= static_cast<int32_t>(i) || parent < -1) __builtin_trap();  // parents come first
    for (const sv::XpsmTable& t : doc.instances[i].tables)
      if (t.rows.size() > 64 || t.rows.size() > t.rowCount) __builtin_trap();
  }
  std::string listing = sv::formatXpsmListing(doc);
  if (listing.size() > kListingCap + kListingSlack) __builtin_trap();
  for (size_t maxLen : {size_t{0}, size_t{3}, size_t{40}, size_t{200}}) {
    std::string summary = doc.processSummary(maxLen);
    if (summary.size() > maxLen + 5)
      __builtin_trap();  // ", ..." may follow the last item that fits
  }
  if (doc.distinctProcesses() > doc.instances.size()) __builtin_trap();
  for (const sv::XpsmIcon& icon : doc.icons) {
    int i = doc.instanceFor(icon);
    if (i >= static_cast<int>(doc.instances.size()) ||
        (i >= 0 && doc.instances[static_cast<size_t>(i)].id != icon.instance))
      __builtin_trap();
  }
  return 0;
}
