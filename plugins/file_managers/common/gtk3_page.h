// The "Observation" page of Nemo's and Thunar's Properties windows, both GTK 3: every row of
// the preview's sidebar as label and value lines of a grid, as their own pages lay out
// theirs, filled when the header is read.
#pragma once

#include <gtk/gtk.h>

#include <string>
#include <utility>

#include "core/details/rows.h"
#include "plugins/file_managers/common/details_task.h"

namespace sv::plugins {

inline void fillPage(const Found* found, gpointer data) {
  GtkGrid* grid = static_cast<GtkGrid*>(data);
  int line = 0;
  if (found && found->ok)
    for (const DetailRow& row : detailRows(found->details.metadata)) {
      GtkWidget* label = gtk_label_new(row.label);
      gtk_label_set_xalign(reinterpret_cast<GtkLabel*>(label), 1.0f);
      gtk_style_context_add_class(gtk_widget_get_style_context(label), "dim-label");
      GtkWidget* value = gtk_label_new(row.value.c_str());
      gtk_label_set_xalign(reinterpret_cast<GtkLabel*>(value), 0.0f);
      gtk_label_set_selectable(reinterpret_cast<GtkLabel*>(value), TRUE);
      gtk_grid_attach(grid, label, 0, line, 1, 1);
      gtk_grid_attach(grid, value, 1, line, 1, 1);
      ++line;
    }
  // A page that stays empty would look like one still waiting.
  if (line == 0)
    gtk_grid_attach(grid, gtk_label_new("The header of this file could not be read."), 0, 0, 2, 1);
  gtk_widget_show_all(reinterpret_cast<GtkWidget*>(grid));
  g_object_unref(grid);
}

// The page's grid (floating, as a new widget is) for the frame at path. The rows arrive when
// the header is read; the window is not kept waiting for them.
inline GtkWidget* newPage(std::string path) {
  GtkWidget* grid = gtk_grid_new();
  gtk_grid_set_row_spacing(reinterpret_cast<GtkGrid*>(grid), 6);
  gtk_grid_set_column_spacing(reinterpret_cast<GtkGrid*>(grid), 12);
  gtk_container_set_border_width(reinterpret_cast<GtkContainer*>(grid), 12);
  g_object_ref(grid);
  if (!startRead(std::move(path), fillPage, grid)) fillPage(nullptr, grid);
  return grid;
}

}  // namespace sv::plugins
