/* What a GTK program gets from gdk_pixbuf_new_from_file: the picture's size and which
 * gdk-pixbuf format (module) read it, or the error. With --formats, the formats known;
 * with --stream, the files after it go through a GdkPixbufLoader in 64 KiB writes, as
 * Eye of GNOME feeds it.
 *
 *   pixbuf_load [--formats] [--stream] FILE...   */
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

/* The file through a loader, written in pieces. */
static GdkPixbuf* streamed(const char* path, GError** error) {
  gchar* bytes = NULL;
  gsize size = 0;
  if (!g_file_get_contents(path, &bytes, &size, error)) return NULL;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  gboolean ok = TRUE;
  for (gsize at = 0; ok && at < size; at += 65536)
    ok = gdk_pixbuf_loader_write(loader, (const guchar*)bytes + at, MIN(65536, size - at), error);
  ok = gdk_pixbuf_loader_close(loader, ok ? error : NULL) && ok;
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : NULL;
  if (pixbuf) g_object_ref(pixbuf);
  g_object_unref(loader);
  g_free(bytes);
  return pixbuf;
}

int main(int argc, char** argv) {
  int failures = 0, stream = 0;
  for (int i = 1; i < argc; i++) {
    if (!strcmp(argv[i], "--stream")) {
      stream = 1;
      continue;
    }
    if (!strcmp(argv[i], "--formats")) {
      GSList* formats = gdk_pixbuf_get_formats();
      for (GSList* l = formats; l; l = l->next) {
        gchar** types = gdk_pixbuf_format_get_mime_types(l->data);
        gchar* joined = g_strjoinv(" ", types);
        printf("format %s: %s\n", gdk_pixbuf_format_get_name(l->data), joined);
        g_free(joined);
        g_strfreev(types);
      }
      g_slist_free(formats);
      continue;
    }
    GError* error = NULL;
    int w = 0, h = 0;
    GdkPixbufFormat* format = gdk_pixbuf_get_file_info(argv[i], &w, &h);
    const double start = now_ms();
    GdkPixbuf* pixbuf =
        stream ? streamed(argv[i], &error) : gdk_pixbuf_new_from_file(argv[i], &error);
    const double end = now_ms();
    if (!pixbuf) {
      printf("%s: error: %s\n", argv[i], error ? error->message : "(none)");
      failures++;
      continue;
    }
    printf("%s: %dx%d, %d channels, by format %s, first picture after %.0f ms\n", argv[i],
           gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf),
           gdk_pixbuf_get_n_channels(pixbuf),
           format ? gdk_pixbuf_format_get_name(format) : "(unknown)", end - start);
    g_object_unref(pixbuf);
  }
  return failures ? 1 : 0;
}
