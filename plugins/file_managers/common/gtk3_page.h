// The "Observation" page of Nemo's and Thunar's Properties windows, both GTK 3: every row of
// the preview's sidebar as label and value lines of a grid, as their own pages lay out
// theirs, filled when the header is read; then the frame's star measures below them, once
// known. Those come off the window's thread (measure_task.h): from the user's store of
// measures, or else measured in the confined decoder, never in the file manager's process.
#pragma once

#include <gtk/gtk.h>

#include <string>
#include <utility>
#include <vector>

#include "core/details/rows.h"
#include "core/measure/rows.h"
#include "plugins/file_managers/common/details_task.h"
#include "plugins/file_managers/common/measure_task.h"

namespace sv::plugins {

// What a page's grid keeps of its frame, as the grid's data.
struct PageState {
  std::string path;
  int lines = 0;
  bool gone = false;  // the window closed: a late answer is dropped
};

inline PageState& pageState(GtkGrid* grid) {
  return *static_cast<PageState*>(g_object_get_data(G_OBJECT(grid), "skyvane-page"));
}

inline void addPageLine(GtkGrid* grid, PageState& page, const char* label, const std::string& value,
                        int gapAbove) {
  GtkWidget* l = gtk_label_new(label);
  gtk_label_set_xalign(reinterpret_cast<GtkLabel*>(l), 1.0f);
  gtk_style_context_add_class(gtk_widget_get_style_context(l), "dim-label");
  GtkWidget* v = gtk_label_new(value.c_str());
  gtk_label_set_xalign(reinterpret_cast<GtkLabel*>(v), 0.0f);
  gtk_label_set_selectable(reinterpret_cast<GtkLabel*>(v), TRUE);
  gtk_widget_set_margin_top(l, gapAbove);
  gtk_widget_set_margin_top(v, gapAbove);
  gtk_grid_attach(grid, l, 0, page.lines, 1, 1);
  gtk_grid_attach(grid, v, 1, page.lines, 1, 1);
  ++page.lines;
}

// The measures' rows, below the header's after a gap, as a group of their own.
inline void fillMeasures(MeasureJob& job) {
  GtkGrid* grid = reinterpret_cast<GtkGrid*>(job.file);
  PageState& page = pageState(grid);
  if (page.gone || !job.ok) return;
  int gap = 12;
  for (const MeasureRow& row : measureRows(job.measures, judgeFrame(job.measures, job.standard))) {
    addPageLine(grid, page, row.label, row.value, gap);
    gap = 0;
  }
  gtk_widget_show_all(reinterpret_cast<GtkWidget*>(grid));
}

inline void fillPage(const Found* found, gpointer data) {
  GtkGrid* grid = static_cast<GtkGrid*>(data);
  PageState& page = pageState(grid);
  if (found && found->ok)
    for (const DetailRow& row : detailRows(found->details.metadata))
      addPageLine(grid, page, row.label, row.value, 0);
  // A page that stays empty would look like one still waiting.
  if (page.lines == 0)
    gtk_grid_attach(grid, gtk_label_new("The header of this file could not be read."), 0, 0, 2, 1);
  gtk_widget_show_all(reinterpret_cast<GtkWidget*>(grid));
  // A frame whose header reads is measured; the page's own frame comes with its folder's
  // standard, so that the quality shows at once.
  if (page.lines > 0 && !page.gone) startMeasure(page.path, G_OBJECT(grid), fillMeasures, true);
  g_object_unref(grid);
}

// The page's grid (floating, as a new widget is) for the frame at path. The rows arrive when
// the header is read, the measures later; the window is not kept waiting for either.
inline GtkWidget* newPage(std::string path) {
  GtkWidget* grid = gtk_grid_new();
  gtk_grid_set_row_spacing(reinterpret_cast<GtkGrid*>(grid), 6);
  gtk_grid_set_column_spacing(reinterpret_cast<GtkGrid*>(grid), 12);
  gtk_container_set_border_width(reinterpret_cast<GtkContainer*>(grid), 12);
  auto* state = new PageState{path};
  g_object_set_data_full(G_OBJECT(grid), "skyvane-page", state,
                         [](gpointer p) { delete static_cast<PageState*>(p); });
  g_signal_connect(
      grid, "destroy",
      G_CALLBACK(+[](GtkWidget*, gpointer p) { static_cast<PageState*>(p)->gone = true; }), state);
  g_object_ref(grid);
  if (!startRead(std::move(path), fillPage, grid)) fillPage(nullptr, grid);
  return grid;
}

}  // namespace sv::plugins
