#include "preview/sidebar_rows.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace sv::mac {

namespace {

QString fixed(double value, int precision, const char* unit) {
  char text[400];  // room for any finite double in fixed notation
  std::snprintf(text, sizeof text, "%.*f%s", precision, value, unit);
  return QString::fromUtf8(text);
}

void addText(QList<Row>& rows, const char* label, const std::string& value) {
  if (!value.empty())
    rows.append(
        Row{QString::fromUtf8(label), QString::fromUtf8(value.data(), qsizetype(value.size()))});
}

void addText(QList<Row>& rows, const char* label, const Opt<std::string>& value) {
  if (value.has) addText(rows, label, value.value);
}

void addNumber(QList<Row>& rows, const char* label, const Opt<double>& value, int precision,
               const char* unit) {
  if (value.has) rows.append(Row{QString::fromUtf8(label), fixed(value.value, precision, unit)});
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
  const double magnitude = std::fabs(seconds);
  if (!std::isfinite(seconds) || magnitude >= 1.0 || magnitude == 0.0)
    return fixed(seconds, 1, " s");
  // The exponent of the value already rounded to three digits, so 0.09996 (0.100) and a
  // log10 that lands just below an exact power both get the right number of decimals.
  char rounded[32];
  std::snprintf(rounded, sizeof rounded, "%.2e", magnitude);
  const char* e = std::strchr(rounded, 'e');
  const int exponent = e ? std::atoi(e + 1) : 0;
  // 0.9996 rounds to 1.00: from there on the one-decimal form applies.
  if (exponent >= 0) return fixed(seconds, 1, " s");
  // Capped so a hostile 1e-300 stays short.
  return fixed(seconds, std::min(2 - exponent, 12), " s");
}

QList<Row> sidebarRows(const Metadata& m) {
  if (m.frames.has) return seriesRows(m);
  QList<Row> rows;
  addText(rows, "Object", m.object);
  addText(rows, "Type", m.imageType);
  addText(rows, "Filter", m.filter);
  if (m.exposure.has) rows.append(Row{QStringLiteral("Exposure"), exposureText(m.exposure.value)});
  addText(rows, "Session", m.session);
  addText(rows, "Camera", m.camera);
  addText(rows, "Telescope", m.telescope);
  addNumber(rows, "Sensor", m.sensorTemp, 1, " C");
  addNumber(rows, "Gain", m.gain, 0, "");
  addText(rows, "Binning", m.binningText());
  addNumber(rows, "Scale", m.imageScale, 2, "\"/px");
  addNumber(rows, "HFR", m.hfr, 2, "");
  addNumber(rows, "FWHM", m.fwhm, 2, "");
  addText(rows, "RA", m.raText());
  addText(rows, "Dec", m.decText());
  addText(rows, "Size", m.dimensions());
  addText(rows, "Format", m.sampleFormat);
  return rows;
}

QString sidebarText(const QList<Row>& rows) {
  QString text;
  for (const Row& row : rows)
    text += row.label + QLatin1Char('\n') + row.value + QLatin1String("\n\n");
  return text;
}

}  // namespace sv::mac
