// What Nemo's and Thunar's tests read of a GTK 3 properties page, whose grid of label and
// value lines the modules share (plugins/gtk3_page.h).
#pragma once

#include <gtk/gtk.h>

#include <algorithm>
#include <string>
#include <vector>

namespace sv::test {

struct Gtk3Pages {
  // A page is a widget: false without a display.
  static bool ready() { return gtk_init_check(nullptr, nullptr); }

  // The texts of the grid's labels, in the order they were attached.
  static std::vector<std::string> gridTexts(GtkWidget* grid) {
    std::vector<std::string> out;
    GList* children = gtk_container_get_children(reinterpret_cast<GtkContainer*>(grid));
    for (GList* l = children; l; l = l->next)
      out.push_back(gtk_label_get_text(static_cast<GtkLabel*>(l->data)));
    g_list_free(children);
    std::reverse(out.begin(), out.end());  // the grid lists its last child first
    return out;
  }

  static std::vector<std::string> unreadable() {
    return {"The header of this file could not be read."};
  }
};

}  // namespace sv::test
