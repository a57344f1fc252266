#include <cstdio>
#include <utility>

#include "core/listings/xpsm.h"

namespace sv {

namespace {

constexpr size_t kListingCap = 1048576;        // the preview shows no more text than this
constexpr size_t kMaxValueBytes = 4000;        // a longer parameter value is cut
constexpr size_t kMaxNesting = 32;             // nested instances expanded below a listed one
constexpr size_t kMaxContinuationIndent = 64;  // ids can be 64 KiB long; keep the text narrow
constexpr size_t kIndentStep = 3;

bool full(const std::string& out) {
  return out.size() > kListingCap;
}

void indent(std::string& out, size_t level) {
  out.append(level * kIndentStep, ' ');
}

std::string trimmed(const std::string& s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  size_t b = 0, e = s.size();
  while (b < e && blank(s[b])) ++b;
  while (e > b && blank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::vector<std::string> summaryClasses(const XpsmDoc& doc) {
  std::vector<std::string> names;
  if (doc.icons.empty()) {
    for (const XpsmInstance& inst : doc.instances)
      if (inst.parent < 0 && !inst.cls.empty()) names.push_back(inst.cls);
    return names;
  }
  for (const XpsmIcon& icon : doc.icons) {
    int i = doc.instanceFor(icon);
    if (i >= 0 && !doc.instances[static_cast<size_t>(i)].cls.empty())
      names.push_back(doc.instances[static_cast<size_t>(i)].cls);
  }
  return names;
}

// Distinct names with their counts, in order of first appearance.
std::vector<std::pair<std::string, size_t>> countedClasses(const XpsmDoc& doc) {
  std::vector<std::pair<std::string, size_t>> counted;
  for (std::string& name : summaryClasses(doc)) {
    bool found = false;
    for (auto& entry : counted) {
      if (entry.first == name) {
        ++entry.second;
        found = true;
        break;
      }
    }
    if (!found) counted.emplace_back(std::move(name), 1);
  }
  return counted;
}

// Children of every instance, so that expanding a tree does not rescan the document.
struct Tree {
  std::vector<std::vector<size_t>> children;
  explicit Tree(const XpsmDoc& doc) : children(doc.instances.size()) {
    for (size_t i = 0; i < doc.instances.size(); ++i) {
      int32_t parent = doc.instances[i].parent;
      if (parent >= 0 && static_cast<size_t>(parent) < doc.instances.size() &&
          static_cast<size_t>(parent) != i)
        children[static_cast<size_t>(parent)].push_back(i);
    }
  }
};

void appendValue(std::string& out, size_t level, const std::string& name,
                 const std::string& value) {
  std::string shown = value;
  if (shown.size() > kMaxValueBytes) {
    shown.resize(kMaxValueBytes);
    shown += " ...";
  }
  const size_t prefixBytes = name.size() + 3;
  const size_t continuation =
      prefixBytes < kMaxContinuationIndent ? prefixBytes : kMaxContinuationIndent;
  size_t pos = 0;
  bool first = true;
  for (;;) {
    if (full(out)) return;
    size_t lf = shown.find('\n', pos);
    size_t pieceEnd = lf == std::string::npos ? shown.size() : lf;
    size_t pieceLen = pieceEnd - pos;
    if (pieceLen > 0 && shown[pieceEnd - 1] == '\r') --pieceLen;
    indent(out, level);
    if (first) {
      out += name;
      out += " = ";
    } else {
      out.append(continuation, ' ');
    }
    out.append(shown, pos, pieceLen);
    out += "\r\n";
    first = false;
    if (lf == std::string::npos) return;
    pos = lf + 1;
  }
}

void appendInstance(std::string& out, const XpsmDoc& doc, const Tree& tree, size_t index,
                    size_t level, size_t depth) {
  const XpsmInstance& inst = doc.instances[index];
  std::string description = trimmed(inst.description);
  if (!description.empty()) appendValue(out, level, "description", description);
  for (const XpsmParam& p : inst.params) {
    if (full(out)) return;
    if (!trimmed(p.value).empty()) appendValue(out, level, p.id, p.value);
  }
  for (const XpsmTable& t : inst.tables) {
    if (full(out)) return;
    char line[128];
    snprintf(line, sizeof line, "%s: %u row%s", t.id.empty() ? "table" : t.id.c_str(), t.rowCount,
             t.rowCount == 1 ? "" : "s");
    indent(out, level);
    out += line;
    out += "\r\n";
    for (const std::string& row : t.rows) {
      if (full(out)) return;
      indent(out, level + 1);
      out += row;
      out += "\r\n";
    }
    if (t.rows.size() < t.rowCount) {
      snprintf(line, sizeof line, "... and %u more",
               t.rowCount - static_cast<uint32_t>(t.rows.size()));
      indent(out, level + 1);
      out += line;
      out += "\r\n";
    }
  }
  for (const std::string& extra : inst.extras) {
    if (full(out)) return;
    indent(out, level);
    out += trimmed(extra);
    out += "\r\n";
  }
  if (depth >= kMaxNesting) return;
  int number = 0;
  for (size_t child : tree.children[index]) {
    if (full(out)) return;
    char label[32];
    snprintf(label, sizeof label, "%d. ", ++number);
    indent(out, level);
    out += label;
    const std::string& cls = doc.instances[child].cls;
    out += cls.empty() ? "(unnamed process)" : cls;
    out += "\r\n";
    appendInstance(out, doc, tree, child, level + 1, depth + 1);
  }
}

}  // namespace

int XpsmDoc::instanceFor(const XpsmIcon& icon) const {
  for (size_t i = 0; i < instances.size(); ++i)
    if (instances[i].id == icon.instance) return static_cast<int>(i);
  return -1;
}

std::string XpsmDoc::processSummary(size_t maxLen) const {
  std::string text;
  for (const auto& [name, count] : countedClasses(*this)) {
    std::string item = name;
    if (count > 1) item += " (" + std::to_string(count) + ")";
    size_t separator = text.empty() ? 0 : 2;
    if (text.size() + separator + item.size() > maxLen) {
      if (!text.empty()) text += ", ";
      text += "...";
      break;
    }
    if (!text.empty()) text += ", ";
    text += item;
  }
  return text;
}

size_t XpsmDoc::distinctProcesses() const {
  return countedClasses(*this).size();
}

std::string formatXpsmListing(const XpsmDoc& doc) {
  const Tree tree(doc);
  std::vector<bool> shown(doc.instances.size(), false);
  std::string out;
  for (const XpsmIcon& icon : doc.icons) {
    if (full(out)) break;
    out += icon.id.empty() ? "(unnamed icon)" : icon.id;
    int found = doc.instanceFor(icon);
    if (found < 0) {
      out += "  (its instance is missing from the file)";
    } else if (!doc.instances[static_cast<size_t>(found)].cls.empty()) {
      out += "  (" + doc.instances[static_cast<size_t>(found)].cls + ")";
    }
    out += "\r\n";
    if (found >= 0) {
      shown[static_cast<size_t>(found)] = true;
      appendInstance(out, doc, tree, static_cast<size_t>(found), 1, 0);
    }
    out += "\r\n";
  }
  bool headed = false;
  for (size_t i = 0; i < doc.instances.size(); ++i) {
    if (shown[i] || doc.instances[i].parent >= 0) continue;
    if (full(out)) break;
    if (!headed) {
      out += "Instances without an icon:\r\n\r\n";
      headed = true;
    }
    const std::string& cls = doc.instances[i].cls;
    out += cls.empty() ? "(unnamed process)" : cls;
    out += "\r\n";
    appendInstance(out, doc, tree, i, 1, 0);
    out += "\r\n";
  }
  if (full(out) || doc.partial)
    out += "The file is larger than can be shown in full; the listing stops here.\r\n";
  return out;
}

}  // namespace sv
