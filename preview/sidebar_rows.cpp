#include "preview/sidebar_rows.h"

#include <string>

#include "core/details/rows.h"

namespace sv::mac {

namespace {

QString fromStd(const std::string& text) {
  return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

QString colourText(const std::string& layout) {
  if (layout == "Mono" || layout == "RGB" || layout == "BGR") return QString::fromStdString(layout);
  return QStringLiteral("Bayer ") + QString::fromStdString(layout);
}

// A capture of many frames: what it holds and when, then the one frame shown.
QList<Row> seriesRows(const Metadata& m) {
  QList<Row> rows;
  QString frames = QString::number(m.frames.value);
  if (m.shownFrame.has) frames += QStringLiteral(", showing %1").arg(m.shownFrame.value);
  if (m.cutShort) frames += QStringLiteral(" (cut short)");
  rows.append(Row{QStringLiteral("Frames"), frames});
  addNumber(rows, "Duration", m.duration, 1, " s");
  addNumber(rows, "Frame rate", m.frameRate, 1, " fps");
  if (m.dateObs.has) addText(rows, "Start", m.dateObs.value + " UTC");
  addText(rows, "Camera", m.camera);
  addText(rows, "Telescope", m.telescope);
  addText(rows, "Observer", m.observer);
  addText(rows, "Size", m.dimensions());
  if (m.depth.has)
    rows.append(Row{QStringLiteral("Depth"), QStringLiteral("%1 bits").arg(m.depth.value)});
  if (m.colour.has) rows.append(Row{QStringLiteral("Colour"), colourText(m.colour.value)});
  return rows;
}

}  // namespace

QString exposureText(double seconds) {
  return fromStd(sv::exposureText(seconds));
}

// The rows come from core, as every file manager's do; the sidebar only shows them.
QList<Row> sidebarRows(const Metadata& m) {
  if (m.frames.has) return seriesRows(m);
  QList<Row> rows;
  for (const DetailRow& row : detailRows(m))
    rows.append(Row{QString::fromUtf8(row.label), fromStd(row.value)});
  return rows;
}

QString sidebarText(const QList<Row>& rows) {
  QString text;
  for (const Row& row : rows)
    text += row.label + QLatin1Char('\n') + row.value + QLatin1String("\n\n");
  return text;
}

}  // namespace sv::mac
