#include "plugins/viewers/glycin/glycin_wire.h"

namespace sv::glycin {
namespace {

constexpr char kLoaderV1[] =
    "<node>"
    " <interface name='org.gnome.glycin.Loader'>"
    "  <method name='Init'>"
    "   <arg type='(hsa{sv})' name='init_request' direction='in'/>"
    "   <arg type='(uua{sv})' direction='out'/>"
    "  </method>"
    "  <method name='Frame'>"
    "   <arg type='a{sv}' name='frame_request' direction='in'/>"
    "   <arg type='(uuuuh(tu)a{sv})' direction='out'/>"
    "  </method>"
    " </interface>"
    "</node>";

constexpr char kLoaderV2[] =
    "<node>"
    " <interface name='org.gnome.glycin.Loader'>"
    "  <method name='Init'>"
    "   <arg type='(hsa{sv})' name='init_request' direction='in'/>"
    "   <arg type='(oa{sv})' direction='out'/>"
    "  </method>"
    " </interface>"
    "</node>";

constexpr char kImage[] =
    "<node>"
    " <interface name='org.gnome.glycin.Image'>"
    "  <method name='Frame'>"
    "   <arg type='a{sv}' name='frame_request' direction='in'/>"
    "   <arg type='(uuuuh(tu)a{sv})' direction='out'/>"
    "  </method>"
    "  <method name='Done'/>"
    " </interface>"
    "</node>";

// A (u u) pair under key of dict; false when the key is there with another type.
bool pairOf(GVariant* dict, const char* key, uint32_t& a, uint32_t& b) {
  GVariant* value = g_variant_lookup_value(dict, key, nullptr);
  if (!value) return true;
  const bool ok = g_variant_is_of_type(value, G_VARIANT_TYPE("(uu)"));
  if (ok) g_variant_get(value, "(uu)", &a, &b);
  g_variant_unref(value);
  return ok;
}

}  // namespace

const char* loaderIntrospection(Protocol protocol) {
  return protocol == Protocol::V1 ? kLoaderV1 : kLoaderV2;
}

const char* imageIntrospection() {
  return kImage;
}

bool parseInit(GVariant* parameters, InitRequest& out) {
  out = InitRequest();
  if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("((hsa{sv}))"))) return false;
  const gchar* mime = nullptr;
  GVariant* details = nullptr;
  g_variant_get(parameters, "((h&s@a{sv}))", &out.fdIndex, &mime, &details);
  out.mimeType = mime;
  bool ok = true;
  // 2+: limits {max_dimensions: (uu), timeout: (tu), seconds and nanoseconds}.
  if (GVariant* limits = g_variant_lookup_value(details, "limits", G_VARIANT_TYPE("a{sv}"))) {
    ok = pairOf(limits, "max_dimensions", out.maxWidth, out.maxHeight);
    if (GVariant* timeout = g_variant_lookup_value(limits, "timeout", nullptr)) {
      guint64 seconds = 0;
      guint32 nanos = 0;
      ok = ok && g_variant_is_of_type(timeout, G_VARIANT_TYPE("(tu)"));
      if (ok) g_variant_get(timeout, "(tu)", &seconds, &nanos);
      // Beyond a day it is no limit worth keeping.
      out.timeoutMs = seconds > 86400 ? 0 : seconds * 1000 + nanos / 1000000;
      g_variant_unref(timeout);
    }
    g_variant_unref(limits);
  }
  g_variant_unref(details);
  return ok && out.fdIndex >= 0;
}

bool parseFrame(GVariant* parameters, FrameRequest& out) {
  out = FrameRequest();
  if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(a{sv})"))) return false;
  GVariant* dict = g_variant_get_child_value(parameters, 0);
  const bool ok = pairOf(dict, "scale", out.scaleWidth, out.scaleHeight);
  g_variant_unref(dict);
  return ok;
}

GVariant* initReply(Protocol protocol, const ImageFacts& facts, const std::string& imagePath) {
  GVariantBuilder details;
  g_variant_builder_init(&details, G_VARIANT_TYPE("a{sv}"));
  const bool v1 = protocol == Protocol::V1;
  if (!facts.formatName.empty())
    g_variant_builder_add(&details, "{sv}", v1 ? "format_name" : "info_format_name",
                          g_variant_new_string(facts.formatName.c_str()));
  if (!facts.dimensionsText.empty())
    g_variant_builder_add(&details, "{sv}", v1 ? "dimensions_text" : "info_dimensions_text",
                          g_variant_new_string(facts.dimensionsText.c_str()));
  if (v1) {
    // No orientation of ours to apply: the picture is as it is to be shown.
    g_variant_builder_add(&details, "{sv}", "transformations_applied", g_variant_new_boolean(TRUE));
    return g_variant_new("((uua{sv}))", facts.width, facts.height, &details);
  }
  g_variant_builder_add(&details, "{sv}", "width", g_variant_new_uint32(facts.width));
  g_variant_builder_add(&details, "{sv}", "height", g_variant_new_uint32(facts.height));
  g_variant_builder_add(&details, "{sv}", "transformation_ignore_exif",
                        g_variant_new_boolean(TRUE));
  if (!facts.keyValues.empty()) {
    GVariantBuilder rows;
    g_variant_builder_init(&rows, G_VARIANT_TYPE("a{ss}"));
    for (const auto& [key, value] : facts.keyValues)
      g_variant_builder_add(&rows, "{ss}", key.c_str(), value.c_str());
    g_variant_builder_add(&details, "{sv}", "metadata_key_value", g_variant_builder_end(&rows));
  }
  return g_variant_new("((oa{sv}))", imagePath.c_str(), &details);
}

GVariant* frameReply(Protocol protocol, const FrameFacts& facts) {
  GVariantBuilder details;
  g_variant_builder_init(&details, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&details, "{sv}", protocol == Protocol::V1 ? "bit_depth" : "info_bit_depth",
                        g_variant_new_byte(facts.bitDepth));
  // (0 s, 0 ns) is "no delay": a still image.
  return g_variant_new("((uuuuh(tu)a{sv}))", facts.width, facts.height, facts.stride,
                       facts.memoryFormat, facts.fdIndex, guint64{0}, guint32{0}, &details);
}

const char* errorName(Status status) {
  switch (status) {
    // Not ours to read; a kind of ours that cannot be read is a loading error, so that the
    // viewer shows why.
    case Status::NotRecognized: return "org.gnome.glycin.Error.UnsupportedImageFormat";
    case Status::ResourceLimit: return "org.gnome.glycin.Error.OutOfMemory";
    default: return "org.gnome.glycin.Error.LoadingError";
  }
}

}  // namespace sv::glycin
