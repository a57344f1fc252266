// The detail sidebar: observation details as label/value rows in a fixed order.
#pragma once

#include <QList>
#include <QString>

#include "core/details/metadata.h"
#include "core/measure/measure.h"

namespace sv::mac {

struct Row {
  QString label;
  QString value;
};

// Only the details present in m, in display order.
QList<Row> sidebarRows(const Metadata& m);

// The picture's star measures, as every surface writes them.
QList<Row> measureSidebarRows(const FrameMeasures& m);

// Each row as its label line, its value line and a blank line.
QString sidebarText(const QList<Row>& rows);

// An exposure in seconds: one decimal from 1 s up, three significant digits below, so a
// 5 ms frame does not read as "0.0 s".
QString exposureText(double seconds);

}  // namespace sv::mac
