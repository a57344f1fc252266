#include "core/listings/xpsm.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/io/xml_pull.h"

namespace sv {

namespace {

constexpr uint64_t kMaxXpsmFileBytes = 16777216;  // icon sets are a few hundred KiB at most
constexpr size_t kMaxInstances = 2048;
constexpr size_t kMaxIcons = 2048;
constexpr size_t kMaxStoredRows = 64;      // per table; rowCount still counts all
constexpr size_t kTextBudget = 2097152;    // all stored strings together
constexpr size_t kAttrBufBytes = 65537;    // one decoded attribute value and its NUL
constexpr size_t kExtraAttrBufBytes = 65;  // attribute values shown in an extras entry
constexpr size_t kHeadBytes = 4096;        // recognition and generator search
constexpr size_t kRecordCost = 32;         // charged per stored record: bounds their count
constexpr size_t kMaxGeneratorBytes = 64;
constexpr size_t kDecodeChunk = 4096;

const char kBom[] = "\xEF\xBB\xBF";
const char kGeneratorMark[] = "PixInsight Core ";

size_t bomLength(const char* p, size_t n) {
  return n >= 3 && memcmp(p, kBom, 3) == 0 ? 3 : 0;
}

enum class Role { Ignored, Root, Instance, Table, Row, Cell, Param, Description, Extra };

struct Frame {
  Role role = Role::Ignored;
  int instance = -1;       // instance the element belongs to
  size_t item = 0;         // table, parameter or extras entry within that instance
  bool takesText = false;  // parameter or cell whose value comes from its content
};

// A run time as one would say it: "0.206 s", "20.2 s", "3 min 05 s", "2 h 14 min".
std::string durationText(double seconds) {
  char text[48];
  if (seconds < 0.001) return "under 1 ms";
  if (seconds < 60.0 || seconds >= 1e9) {
    snprintf(text, sizeof text, "%.3g s", seconds);
  } else if (long whole = std::lround(seconds); whole < 3600) {
    snprintf(text, sizeof text, "%ld min %02ld s", whole / 60, whole % 60);
  } else {
    long minutes = std::lround(seconds / 60.0);
    snprintf(text, sizeof text, "%ld h %02ld min", minutes / 60, minutes % 60);
  }
  return text;
}

class XpsmParser {
 public:
  XpsmParser(const char* begin, const char* end, XpsmDoc& doc)
      : xml_(begin, end), doc_(doc), begin_(begin), attrBuf_(kAttrBufBytes, 0) {}

  // Ok when an xpsm root was read (completely or up to damage).
  Status run() {
    for (;;) {
      switch (xml_.next()) {
        case XmlEvent::StartElement: start(); break;
        case XmlEvent::EndElement: finish(); break;
        case XmlEvent::Text: text(xml_.text); break;
        case XmlEvent::EndDocument: return rootSeen_ ? Status::Ok : Status::NotRecognized;
        case XmlEvent::Error:
          if (!rootSeen_) return Status::NotRecognized;
          doc_.partial = true;
          return Status::Ok;
        case XmlEvent::None: break;
      }
    }
  }

 private:
  // Charges n bytes of stored text; once a string does not fit, nothing more is stored.
  bool charge(size_t n) {
    if (n <= budget_) {
      budget_ -= n;
      return true;
    }
    budget_ = 0;
    doc_.partial = true;
    return false;
  }

  std::string attrText(const char* name) {
    size_t len = 0;
    if (!xml_.attrDecoded(name, attrBuf_.data(), attrBuf_.size(), &len)) return std::string();
    return std::string(attrBuf_.data(), len);
  }

  bool hasAttr(const char* name) const {
    Span ignored;
    return xml_.attr(name, ignored);
  }

  void push(Role role, int instance = -1, size_t item = 0, bool takesText = false) {
    Frame f;
    f.role = role;
    f.instance = instance;
    f.item = item;
    f.takesText = takesText;
    stack_.push_back(f);
  }

  void startInstance(int parent) {
    if (doc_.instances.size() >= kMaxInstances) {
      doc_.partial = true;
      push(Role::Ignored);
      return;
    }
    XpsmInstance inst;
    inst.cls = attrText("class");
    inst.id = attrText("id");
    inst.parent = parent;
    if (!charge(inst.cls.size() + inst.id.size() + kRecordCost)) {
      push(Role::Ignored);
      return;
    }
    doc_.instances.push_back(std::move(inst));
    push(Role::Instance, static_cast<int>(doc_.instances.size() - 1));
  }

  // PixInsight records an instance's last execution as <time start="..." span="seconds"/>.
  bool runTimeEntry(std::string& entry) const {
    Span start, span;
    if (!xml_.name.equals("time") || !xml_.attr("start", start)) return false;
    char value[kExtraAttrBufBytes];
    entry = "last run: ";
    entry.append(value, decodeEntities(start, value, sizeof value));
    double seconds = 0;
    if (xml_.attr("span", span) && parseDouble(span, seconds) && std::isfinite(seconds) &&
        seconds >= 0) {
      entry += " (";
      entry += durationText(seconds);
      entry += ")";
    }
    return true;
  }

  void startExtra(int instance) {
    std::string entry;
    if (runTimeEntry(entry)) {
      if (charge(entry.size() + kRecordCost))
        doc_.instances[static_cast<size_t>(instance)].extras.push_back(std::move(entry));
      push(Role::Ignored);
      return;
    }
    entry = xml_.name.str();
    if (xml_.attrCount > 0) {
      entry += " [";
      char value[kExtraAttrBufBytes];
      for (int i = 0; i < xml_.attrCount; ++i) {
        if (i > 0) entry += ", ";
        entry += xml_.attrName(i).str();
        entry += '=';
        size_t n = decodeEntities(xml_.attrRaw(i), value, sizeof value);
        entry.append(value, n);
      }
      entry += "]";
    }
    entry += ": ";
    if (!charge(entry.size() + kRecordCost)) {
      push(Role::Ignored);
      return;
    }
    std::vector<std::string>& extras = doc_.instances[static_cast<size_t>(instance)].extras;
    extras.push_back(std::move(entry));
    push(Role::Extra, instance, extras.size() - 1);
  }

  void start() {
    if (stack_.empty()) {
      startTop();
      return;
    }
    const Frame top = stack_.back();
    switch (top.role) {
      case Role::Root: startInRoot(); return;
      case Role::Instance: startInInstance(top.instance); return;
      case Role::Table: startInTable(top); return;
      case Role::Row: startInRow(top); return;
      default: push(Role::Ignored); return;
    }
  }

  // Only the very first element can be the root; anything else is ignored whole.
  void startTop() {
    if (!firstSeen_ && xml_.name.equals("xpsm")) {
      rootSeen_ = true;
      push(Role::Root);
    } else {
      push(Role::Ignored);
    }
    firstSeen_ = true;
  }

  void startInRoot() {
    if (xml_.name.equals("instance")) {
      startInstance(-1);
      return;
    }
    if (xml_.name.equals("icon")) startIcon();
    push(Role::Ignored);
  }

  void startInInstance(int instance) {
    const Span name = xml_.name;
    if (name.equals("instance")) {
      startInstance(instance);
    } else if (name.equals("table")) {
      startTable(instance);
    } else if (name.equals("description")) {
      push(Role::Description, instance);
    } else if (name.equals("parameter")) {
      startParam(instance);
    } else {
      startExtra(instance);
    }
  }

  void startTable(int instance) {
    XpsmTable table;
    table.id = attrText("id");
    if (!charge(table.id.size() + kRecordCost)) {
      push(Role::Ignored);
      return;
    }
    std::vector<XpsmTable>& tables = doc_.instances[static_cast<size_t>(instance)].tables;
    tables.push_back(std::move(table));
    push(Role::Table, instance, tables.size() - 1);
  }

  // A parameter's value is its attribute, or else its content.
  void startParam(int instance) {
    XpsmParam param;
    param.id = attrText("id");
    bool fromContent = !hasAttr("value");
    if (!fromContent) param.value = attrText("value");
    if (!charge(param.id.size() + param.value.size() + kRecordCost)) {
      push(Role::Ignored);
      return;
    }
    std::vector<XpsmParam>& params = doc_.instances[static_cast<size_t>(instance)].params;
    params.push_back(std::move(param));
    push(Role::Param, instance, params.size() - 1, fromContent);
  }

  // Every row is counted; only the first kMaxStoredRows are kept.
  void startInTable(const Frame& top) {
    XpsmTable& table = doc_.instances[static_cast<size_t>(top.instance)].tables[top.item];
    if (!xml_.name.equals("tr")) {
      push(Role::Ignored);
      return;
    }
    if (table.rowCount < UINT32_MAX) ++table.rowCount;
    if (table.rows.size() < kMaxStoredRows) {
      row_.clear();
      push(Role::Row, top.instance, top.item);
    } else {
      push(Role::Ignored);
    }
  }

  // A cell joins the row as "id=value"; a value from its content follows as text.
  void startInRow(const Frame& top) {
    if (!xml_.name.equals("td")) {
      push(Role::Ignored);
      return;
    }
    if (!row_.empty()) row_ += ", ";
    row_ += attrText("id");
    row_ += '=';
    bool fromContent = !hasAttr("value");
    if (!fromContent) row_ += attrText("value");
    push(Role::Cell, top.instance, top.item, fromContent);
  }

  void startIcon() {
    if (doc_.icons.size() >= kMaxIcons) {
      doc_.partial = true;
      return;
    }
    XpsmIcon icon;
    icon.id = attrText("id");
    icon.instance = attrText("instance");
    if (!charge(icon.id.size() + icon.instance.size() + kRecordCost)) return;
    doc_.icons.push_back(std::move(icon));
  }

  // The text's target for the element on top, or null when its text is not kept.
  std::string* textTarget() {
    if (stack_.empty()) return nullptr;
    const Frame& top = stack_.back();
    if (top.instance < 0) return nullptr;
    XpsmInstance& inst = doc_.instances[static_cast<size_t>(top.instance)];
    switch (top.role) {
      case Role::Description: return &inst.description;
      case Role::Param: return top.takesText ? &inst.params[top.item].value : nullptr;
      case Role::Extra: return &inst.extras[top.item];
      case Role::Cell: return top.takesText ? &row_ : nullptr;
      default: return nullptr;
    }
  }

  // CDATA content comes without its markup; no text run can follow "<![CDATA[" otherwise.
  bool isCdata(Span raw) const {
    return raw.data - begin_ >= 9 && memcmp(raw.data - 9, "<![CDATA[", 9) == 0;
  }

  // Appends the decoded text in pieces; a piece never ends inside an entity reference.
  void text(Span raw) {
    std::string* target = textTarget();
    if (!target) return;
    if (isCdata(raw)) {
      // Taken as written: an '&' inside CDATA starts no reference.
      if (target != &row_ && !charge(raw.size)) return;
      target->append(raw.data, raw.size);
      return;
    }
    char decoded[kDecodeChunk + 1];
    size_t pos = 0;
    while (pos < raw.size) {
      size_t n = raw.size - pos;
      if (n > kDecodeChunk) {
        n = kDecodeChunk;
        // A reference body is at most 10 bytes: move an '&' close to the cut to the next piece.
        for (size_t k = n - 1; k >= n - 11; --k) {
          if (raw.data[pos + k] == '&') {
            n = k;
            break;
          }
        }
      }
      size_t len = decodeEntities(Span(raw.data + pos, n), decoded, sizeof decoded);
      // Row text is charged when the row is stored.
      if (target != &row_ && !charge(len)) return;
      target->append(decoded, len);
      pos += n;
    }
  }

  void finish() {
    if (stack_.empty()) return;
    const Frame top = stack_.back();
    stack_.pop_back();
    if (top.role == Role::Row) {
      XpsmTable& table = doc_.instances[static_cast<size_t>(top.instance)].tables[top.item];
      if (charge(row_.size() + kRecordCost)) table.rows.push_back(row_);
      row_.clear();
    } else if (top.role == Role::Extra) {
      std::string& entry = doc_.instances[static_cast<size_t>(top.instance)].extras[top.item];
      if (entry.size() >= 2 && entry.compare(entry.size() - 2, 2, ": ") == 0) {
        entry.resize(entry.size() - 2);
        budget_ += 2;
      }
    }
  }

  XmlPull xml_;
  XpsmDoc& doc_;
  const char* begin_;  // start of the parsed bytes
  std::vector<char> attrBuf_;
  std::vector<Frame> stack_;
  std::string row_;  // the row being captured
  size_t budget_ = kTextBudget;
  bool firstSeen_ = false;
  bool rootSeen_ = false;
};

std::string findGenerator(const char* p, size_t n) {
  const size_t window = n < kHeadBytes ? n : kHeadBytes;
  const size_t markLen = sizeof kGeneratorMark - 1;
  for (size_t i = 0; i + markLen <= window; ++i) {
    if (memcmp(p + i, kGeneratorMark, markLen) != 0) continue;
    std::string out;
    for (size_t k = i; k < n && k < i + kMaxGeneratorBytes; ++k) {
      char c = p[k];
      if (c == '\n' || c == '\r' || c == '<') break;
      if (c >= 0x20 && c <= 0x7E) out.push_back(c);
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
  }
  return std::string();
}

}  // namespace

bool isXpsm(Reader& r) {
  uint64_t size = r.size();
  if (size < 8) return false;
  char head[kHeadBytes];
  size_t n = size < kHeadBytes ? static_cast<size_t>(size) : kHeadBytes;
  if (!r.read(0, head, n)) return false;
  size_t skip = bomLength(head, n);
  XmlPull xml(head + skip, head + n);
  for (;;) {
    XmlEvent e = xml.next();
    if (e == XmlEvent::StartElement) return xml.name.equals("xpsm");
    if (e == XmlEvent::EndDocument || e == XmlEvent::Error) return false;
  }
}

Status readXpsm(Reader& r, XpsmDoc& doc) {
  doc = XpsmDoc();
  std::vector<char> buf;
  if (Status s = readWhole(r, kMaxXpsmFileBytes, buf); s != Status::Ok) return s;
  size_t skip = bomLength(buf.data(), buf.size());
  const char* begin = buf.data() + skip;
  const char* end = buf.data() + buf.size();

  Status s = XpsmParser(begin, end, doc).run();
  if (s != Status::Ok) {
    doc = XpsmDoc();
    return s;
  }
  doc.generator = findGenerator(begin, static_cast<size_t>(end - begin));
  return Status::Ok;
}

}  // namespace sv
