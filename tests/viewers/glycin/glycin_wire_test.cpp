// The loader's reading of glycin's requests: what glycin sends is taken, anything else is
// refused rather than half read.
#include "plugins/viewers/glycin/glycin_wire.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using sv::glycin::FrameRequest;
using sv::glycin::InitRequest;

// A GVariant from its text form, or null.
GVariant* parsed(const char* text) {
  // With no expected type given, the text alone decides each type: a bare 800 becomes an int32,
  // and an empty dictionary needs its @a{sv} prefix to parse at all. The error is not kept, so bad
  // text shows only as null.
  GVariant* v = g_variant_parse(nullptr, text, nullptr, nullptr, nullptr);
  return v ? g_variant_ref_sink(v) : nullptr;
}

// One request and what parseInit should make of it. The expected values count only where ok is
// true.
struct InitCase {
  const char* name;
  const char* text;
  bool ok;
  // The number after "handle" in the text: "handle 2" must come out as 2.
  int32_t fdIndex;
  // Both stay 0 when the request carries no max_dimensions.
  uint32_t maxWidth, maxHeight;
  // The request gives seconds and nanoseconds as a pair: (1, 500000000) is 1000 + 500 = 1500 ms.
  // Rows that name no timeout expect 0.
  uint64_t timeoutMs = 0;
};

// A limit of the wrong type refuses the whole request instead of being skipped: (800, 600) without
// uint32 is a pair of int32, and a timeout of plain uint64 60 is no pair. "handle -1" has the
// right type, so only a check of its value can refuse it.
TEST(GlycinWire, InitRequestsAsGlycinSendsThemAndNothingElse) {
  const InitCase cases[] = {
      {"Glycin1", "((handle 0, 'image/x-xisf', @a{sv} {}),)", true, 0, 0, 0},
      {"Glycin1BaseDir", "((handle 2, 'application/fits', {'base_dir': <b'/x'>}),)", true, 2, 0, 0},
      {"Glycin2Limits",
       "((handle 0, 'video/ser', {'limits': <{'max_dimensions': <(uint32 800, uint32 600)>, "
       "'timeout': <(uint64 60, uint32 0)>}>}),)",
       true, 0, 800, 600, 60000},
      {"Glycin2ShortTimeout",
       "((handle 0, 'video/ser', {'limits': <{'timeout': <(uint64 1, uint32 500000000)>}>}),)",
       true, 0, 0, 0, 1500},
      {"TimeoutOfAnotherType", "((handle 0, 'video/ser', {'limits': <{'timeout': <uint64 60>}>}),)",
       false, 0, 0, 0},
      {"LimitsOfAnotherType",
       "((handle 0, 'video/ser', {'limits': <{'max_dimensions': <(800, 600)>}>}),)", false, 0, 0,
       0},
      {"NoStruct", "(handle 0, 'image/x-xisf', @a{sv} {})", false, 0, 0, 0},
      {"NegativeHandle", "((handle -1, 'image/x-xisf', @a{sv} {}),)", false, 0, 0, 0},
      {"PathNotHandle", "(('/tmp/x', 'image/x-xisf', @a{sv} {}),)", false, 0, 0, 0},
  };
  for (const InitCase& c : cases) {
    SCOPED_TRACE(c.name);
    GVariant* v = parsed(c.text);
    // A mistake in a row's text ends the test here, before the parser under test is handed null.
    ASSERT_NE(v, nullptr);
    // Made anew for each row, so values left by an earlier request cannot satisfy a later one.
    InitRequest r;
    EXPECT_EQ(sv::glycin::parseInit(v, r), c.ok);
    if (c.ok) {
      EXPECT_EQ(r.fdIndex, c.fdIndex);
      EXPECT_EQ(r.maxWidth, c.maxWidth);
      EXPECT_EQ(r.maxHeight, c.maxHeight);
      EXPECT_EQ(r.timeoutMs, c.timeoutMs);
      EXPECT_FALSE(r.mimeType.empty());
    }
    g_variant_unref(v);
  }
}

// A dictionary without a scale, even one with a clip, is accepted and leaves both sizes 0. A scale
// that is present must be a pair of uint32, or the request fails.
TEST(GlycinWire, FrameRequestsTakeOnlyAScaleOfTwoUnsigned) {
  const struct {
    const char* name;
    const char* text;
    bool ok;
    uint32_t w, h;
  } cases[] = {
      {"Nothing", "(@a{sv} {},)", true, 0, 0},
      {"Scale", "({'scale': <(uint32 256, uint32 128)>},)", true, 256, 128},
      {"ScaleAndLoop", "({'scale': <(uint32 64, uint32 64)>, 'loop_animation': <true>},)", true, 64,
       64},
      {"ClipIsNotAScale", "({'clip': <(uint32 0, uint32 0, uint32 5, uint32 5)>},)", true, 0, 0},
      {"SignedScale", "({'scale': <(256, 128)>},)", false, 0, 0},
      {"NotADict", "('scale',)", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GVariant* v = parsed(c.text);
    ASSERT_NE(v, nullptr);
    FrameRequest r;
    EXPECT_EQ(sv::glycin::parseFrame(v, r), c.ok);
    if (c.ok) {
      EXPECT_EQ(r.scaleWidth, c.w);
      EXPECT_EQ(r.scaleHeight, c.h);
    }
    g_variant_unref(v);
  }
}

// The replies carry the types each version's client reads.
TEST(GlycinWire, RepliesHaveEachVersionsTypes) {
  sv::glycin::ImageFacts facts;
  facts.width = 40;
  facts.height = 30;
  facts.formatName = "FITS";
  // One pair is enough to show whether the reply passes such details on.
  facts.keyValues = {{"Object", "M 42"}};
  const struct {
    sv::glycin::Protocol protocol;
    const char* initType;
    const char* formatKey;
  } cases[] = {{sv::glycin::Protocol::V1, "((uua{sv}))", "format_name"},
               {sv::glycin::Protocol::V2, "((oa{sv}))", "info_format_name"}};
  for (const auto& c : cases) {
    GVariant* init =
        g_variant_ref_sink(sv::glycin::initReply(c.protocol, facts, "/org/gnome/glycin/image/0"));
    EXPECT_STREQ(g_variant_get_type_string(init), c.initType);
    GVariant* reply = g_variant_get_child_value(init, 0);
    // (u u a{sv}) for 1+, (o a{sv}) for 2+: the details come last.
    GVariant* details = g_variant_get_child_value(reply, g_variant_n_children(reply) - 1);
    const gchar* format = nullptr;
    // "&s" lends a pointer into details, so the string must be compared before details is
    // released. A failed lookup leaves format null, hence the check below.
    EXPECT_TRUE(g_variant_lookup(details, c.formatKey, "&s", &format));
    if (format) {
      EXPECT_STREQ(format, "FITS");
    }
    // A null type accepts whatever type the entry has; only its presence is tested, expected for
    // V2 and not for V1.
    GVariant* rows = g_variant_lookup_value(details, "metadata_key_value", nullptr);
    EXPECT_EQ(rows != nullptr, c.protocol == sv::glycin::Protocol::V2);
    if (rows) g_variant_unref(rows);
    g_variant_unref(details);
    g_variant_unref(reply);
    g_variant_unref(init);
    // Unlike the init reply, the frame reply must have the same type for both protocols.
    GVariant* frame = g_variant_ref_sink(sv::glycin::frameReply(c.protocol, {}));
    EXPECT_STREQ(g_variant_get_type_string(frame), "((uuuuh(tu)a{sv}))");
    g_variant_unref(frame);
  }
}

// A file that is recognised but unsupported, malformed or cut short is a LoadingError; only
// NotRecognized yields UnsupportedImageFormat.
TEST(GlycinWire, OnlyAFileOfAnotherKindIsAnUnsupportedFormat) {
  const struct {
    sv::Status status;
    const char* name;
  } cases[] = {
      {sv::Status::NotRecognized, "org.gnome.glycin.Error.UnsupportedImageFormat"},
      {sv::Status::Unsupported, "org.gnome.glycin.Error.LoadingError"},
      {sv::Status::Malformed, "org.gnome.glycin.Error.LoadingError"},
      {sv::Status::Truncated, "org.gnome.glycin.Error.LoadingError"},
      {sv::Status::ResourceLimit, "org.gnome.glycin.Error.OutOfMemory"},
  };
  for (const auto& c : cases) EXPECT_STREQ(sv::glycin::errorName(c.status), c.name);
}

}  // namespace
