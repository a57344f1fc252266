#include "preview/preview_views.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QPainter>
#include <QRegularExpression>
#include <QResizeEvent>
#include <QShowEvent>

#include <algorithm>
#include <cmath>

namespace sv::mac {

namespace {

int toInt(double v) { return static_cast<int>(std::lround(v)); }

}  // namespace

QRect toQtGeometry(const Frame& f, double boundsHeight) {
  const double top = boundsHeight - f.y - f.height;
  return QRect(toInt(f.x), toInt(top), toInt(f.width), toInt(f.height));
}

Frame fromQtGeometry(const QRect& r, double boundsHeight) {
  return Frame{double(r.x()), boundsHeight - double(r.y()) - double(r.height()),
               double(r.width()), double(r.height())};
}

double widestLine(const QString& text, const QFont& font) {
  if (text.isEmpty()) return 0;
  const QFontMetricsF metrics(font);
  double widest = 0;
  // Every line separator the platform's line enumeration knows.
  static const QRegularExpression kLineBreak(QStringLiteral("\r\n|[\n\r\u2028\u2029\u0085]"));
  const QStringList lines = text.split(kLineBreak);
  for (const QString& line : lines) widest = std::max(widest, metrics.horizontalAdvance(line));
  return widest;
}

SVPreviewRootView::SVPreviewRootView(QWidget* parent) : QWidget(parent) {}

void SVPreviewRootView::askRelayout() {
  if (layoutTarget_) layoutTarget_->relayout();
}

void SVPreviewRootView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  askRelayout();
}

void SVPreviewRootView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  askRelayout();
}

void SVPreviewRootView::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::ParentChange) askRelayout();
}

SVImageView::SVImageView(QWidget* parent) : QWidget(parent) {}

void SVImageView::setImage(QImage image) {
  image_ = std::move(image);
  update();
}

QRect SVImageView::imageRect() const {
  if (image_.isNull() || width() <= 0 || height() <= 0) return QRect();
  const double scale = std::min(double(width()) / image_.width(), double(height()) / image_.height());
  const int w = std::max(1, toInt(image_.width() * scale));
  const int h = std::max(1, toInt(image_.height() * scale));
  return QRect((width() - w) / 2, (height() - h) / 2, w, h);
}

void SVImageView::paintEvent(QPaintEvent*) {
  const QRect target = imageRect();
  if (target.isEmpty()) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
  painter.drawImage(target, image_);
}

SVLineLabel::SVLineLabel(QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setWordWrap(false);
  // Never asks for more width than it is given.
  setMinimumWidth(1);
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

QString SVLineLabel::displayedText() const {
  return fontMetrics().elidedText(text(), Qt::ElideRight, contentsRect().width());
}

void SVLineLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setPen(palette().color(foregroundRole()));
  painter.setFont(font());
  painter.drawText(contentsRect(), int(Qt::AlignLeft | Qt::AlignVCenter), displayedText());
}

}  // namespace sv::mac
