#include "platform/plist.h"

#include <plist/plist.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

namespace sv::platform {
namespace {

struct PlistFree {
  void operator()(plist_t node) const { plist_free(node); }
};
using PlistHolder = std::unique_ptr<void, PlistFree>;

PlistEntry entryFor(const char* key, plist_t node) {
  PlistEntry e;
  e.key = key;
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(node, &b);
      e.kind = PlistEntry::Kind::Boolean;
      e.value = b ? 1 : 0;
      break;
    }
    case PLIST_UINT: {
      // This libplist keeps integers as 64 raw bits; negative numbers arrive in
      // two's complement, so the signed reading is the stored one.
      uint64_t u = 0;
      plist_get_uint_val(node, &u);
      e.kind = PlistEntry::Kind::Integer;
      e.value = static_cast<int64_t>(u);
      break;
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(node, &d);
      // 2^63 itself is out of range; the lower bound -2^63 is exact.
      constexpr double kTwo63 = 9223372036854775808.0;
      if (std::isfinite(d) && d == std::trunc(d) && d >= -kTwo63 && d < kTwo63) {
        e.kind = PlistEntry::Kind::Integer;
        e.value = static_cast<int64_t>(d);
      }
      break;
    }
    default: break;
  }
  return e;
}

}  // namespace

const PlistEntry* PlistDict::find(const char* key) const {
  for (const PlistEntry& e : entries)
    if (e.key == key) return &e;
  return nullptr;
}

void PlistDict::setInteger(const char* key, int64_t value) {
  for (PlistEntry& e : entries) {
    if (e.key == key) {
      e.kind = PlistEntry::Kind::Integer;
      e.value = value;
      return;
    }
  }
  entries.push_back(PlistEntry{key, PlistEntry::Kind::Integer, value});
}

bool parsePlist(const void* data, size_t size, PlistDict& out) {
  out.entries.clear();
  if (data == nullptr || size == 0 || size > std::numeric_limits<uint32_t>::max() - 1u)
    return false;
  // The XML parser wants a terminated text; a copy also keeps it inside our bytes.
  std::string text(static_cast<const char*>(data), size);
  plist_t root = nullptr;
#if SV_PLIST_2_3
  plist_from_memory(text.c_str(), static_cast<uint32_t>(size), &root, nullptr);
#else
  plist_from_memory(text.c_str(), static_cast<uint32_t>(size), &root);
#endif
  PlistHolder holder(root);
  if (root == nullptr || plist_get_node_type(root) != PLIST_DICT) return false;

  PlistDict parsed;
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(root, &it);
  if (it == nullptr) return false;
  for (;;) {
    char* key = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(root, it, &key, &value);
    if (key == nullptr) break;
    PlistEntry e = entryFor(key, value);
    std::free(key);
    bool replaced = false;
    for (PlistEntry& seen : parsed.entries) {
      if (seen.key == e.key) {
        seen = e;
        replaced = true;
      }
    }
    if (!replaced) parsed.entries.push_back(std::move(e));
  }
  std::free(it);
  out = std::move(parsed);
  return true;
}

bool writeXmlPlist(const PlistDict& dict, std::string& out) {
  out.clear();
  PlistHolder root(plist_new_dict());
  if (!root) return false;
  for (const PlistEntry& e : dict.entries) {
    plist_t node = nullptr;
    if (e.kind == PlistEntry::Kind::Boolean)
      node = plist_new_bool(e.value != 0 ? 1 : 0);
    else if (e.kind == PlistEntry::Kind::Integer)
      node = plist_new_uint(static_cast<uint64_t>(e.value));
    else
      continue;  // nothing to say about a value we do not hold
    if (node == nullptr) return false;
    plist_dict_set_item(root.get(), e.key.c_str(), node);
  }
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(root.get(), &xml, &length);
  if (xml == nullptr) return false;
  out.assign(xml, length);
#if SV_PLIST_2_3
  plist_mem_free(xml);
#else
  plist_to_xml_free(xml);
#endif
  return !out.empty();
}

}  // namespace sv::platform
