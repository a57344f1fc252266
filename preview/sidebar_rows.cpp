/*
 * Turns core's detail and measure rows into Qt strings and joins them into the sidebar's text,
 * keeping core's order.
 */
#include "preview/sidebar_rows.h"

#include <string>

#include "core/details/rows.h"
#include "core/measure/rows.h"

namespace sv::mac {

namespace {

QString fromStd(const std::string& text) {
  return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

}  // namespace

QString exposureText(double seconds) {
  // The qualifier is needed: a plain exposureText would find this function itself.
  return fromStd(sv::exposureText(seconds));
}

// The rows come from core, as every file manager's do; the sidebar only shows them.
QList<Row> sidebarRows(const Metadata& m) {
  QList<Row> rows;
  for (const DetailRow& row : detailRows(m))
    rows.append(Row{QString::fromUtf8(row.label), fromStd(row.value)});
  return rows;
}

QList<Row> measureSidebarRows(const FrameMeasures& m) {
  QList<Row> rows;
  for (const MeasureRow& row : measureRows(m))
    rows.append(Row{QString::fromUtf8(row.label), fromStd(row.value)});
  return rows;
}

QString sidebarText(const QList<Row>& rows) {
  QString text;
  // Three lines a row, the rhythm SVWrappingLabel colours by; the last row ends in a blank line
  // too, and no rows give an empty text.
  for (const Row& row : rows)
    text += row.label + QLatin1Char('\n') + row.value + QLatin1String("\n\n");
  return text;
}

}  // namespace sv::mac
