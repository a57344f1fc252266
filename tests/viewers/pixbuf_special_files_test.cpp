// The gdk-pixbuf loader handed a FILE that is no regular file: gdk-pixbuf opens whatever
// path a program gives it and passes the stream on once its first bytes look like an
// image. The module is loaded as gdk-pixbuf loads it (dlopen, fill_vtable) and its load
// called directly, so that every kind reaches it, the sanitizer build included.
#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf-io.h>
#undef GDK_PIXBUF_ENABLE_BACKEND

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/support/special_files.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(PixbufLoader, WhatIsNoFileIsRefusedSayingWhatItIs) {
  void* module = dlopen(SV_PIXBUF_LOADER, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  auto* fill = reinterpret_cast<void (*)(GdkPixbufModule*)>(dlsym(module, "fill_vtable"));
  ASSERT_NE(fill, nullptr);
  GdkPixbufModule vtable{};
  fill(&vtable);
  ASSERT_NE(vtable.load, nullptr);

  sv::test::TempDir dir;
  const sv::test::SpecialFiles special(dir.path());
  ASSERT_EQ(special.files().size(), 4u);
  for (const sv::test::SpecialFile& f : special.files()) {
    SCOPED_TRACE(f.kind);
    FILE* stream = fdopen(dup(f.fd), "rb");
    ASSERT_NE(stream, nullptr);
    GError* error = nullptr;
    GdkPixbuf* pixbuf = vtable.load(stream, &error);
    fclose(stream);
    EXPECT_EQ(pixbuf, nullptr);
    if (pixbuf) g_object_unref(pixbuf);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(std::string(error->message),
              "Cannot show this file: the file " + sv::test::SpecialFiles::reason(f));
    g_error_free(error);
  }
}

}  // namespace
