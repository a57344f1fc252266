/*
 * Draws and sizes the preview's widgets and converts between bottom-left frames and Qt's top-left
 * rectangles. The root view answers a resize, a show or a new parent by calling its layout target,
 * which places the views. The picture's rectangle is worked out afresh at each paint, so no
 * geometry is stored that could go stale. The wrapping label measures and paints through one
 * routine, so the height it reports to a layout matches the lines it draws.
 */
#include "preview/preview_views.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QPainter>
#include <QRegularExpression>
#include <QResizeEvent>
#include <QShowEvent>
#include <QTextLayout>
#include <QTextOption>

#include <algorithm>
#include <cmath>

namespace sv::mac {

namespace {

// Rounds to the nearest whole point, halves away from zero: 2.5 gives 3, -2.5 gives -3.
int toInt(double v) {
  return static_cast<int>(std::lround(v));
}

}  // namespace

QRect toQtGeometry(const Frame& f, double boundsHeight) {
  // In bounds 100 high, a frame with y 10 and height 20 has its upper edge at 30 from the bottom,
  // so top is 70.
  const double top = boundsHeight - f.y - f.height;
  return QRect(toInt(f.x), toInt(top), toInt(f.width), toInt(f.height));
}

Frame fromQtGeometry(const QRect& r, double boundsHeight) {
  return Frame{double(r.x()), boundsHeight - double(r.y()) - double(r.height()), double(r.width()),
               double(r.height())};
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
  // Events can arrive while no target is set, before the first one or after it has cleared itself.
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
  // A new parent need not change the size, so a resize event can't be relied on here.
  if (event->type() == QEvent::ParentChange) askRelayout();
}

SVImageView::SVImageView(QWidget* parent) : QWidget(parent) {}

void SVImageView::setImage(QImage image) {
  image_ = std::move(image);
  update();
}

QRect SVImageView::imageRect() const {
  if (image_.isNull() || width() <= 0 || height() <= 0) return QRect();
  // The tighter side decides: a 400x200 picture in a 100x100 view gets min(0.25, 0.5) = 0.25, so
  // it is drawn 100x50 at (0, 25).
  const double scale =
      std::min(double(width()) / image_.width(), double(height()) / image_.height());
  // A very thin picture keeps at least one pixel: 1000x1 at scale 0.1 would round to height 0, and
  // paintEvent would skip the empty rectangle.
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

SVWrappingLabel::SVWrappingLabel(QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setWordWrap(true);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  // Layouts consult heightForWidth only when the size policy carries this flag.
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

double SVWrappingLabel::layOut(double width, QPainter* painter) const {
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  double y = 0;
  const QColor value = palette().color(foregroundRole());
  int index = 0;
  for (const QString& paragraph : text().split(QLatin1Char('\n'))) {
    // Counts lines in threes: 0 is a label, 1 its value, 2 the blank line, 3 the next label. A
    // blank line uses up an index too, so dropping one would shift the colours after it.
    if (painter && labelColor_.isValid()) painter->setPen(index % 3 == 0 ? labelColor_ : value);
    ++index;
    QTextLayout layout(paragraph, font());
    layout.setTextOption(option);
    layout.beginLayout();
    // An empty paragraph still gets its one line.
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      // Margins wider than the label make the inner width zero or negative; one point is the
      // floor.
      line.setLineWidth(std::max(1.0, width));
      line.setPosition(QPointF(0, y));
      y += line.height();
    }
    layout.endLayout();
    if (painter) layout.draw(painter, QPointF(0, 0));
  }
  return y;
}

int SVWrappingLabel::heightForWidth(int width) const {
  const QMargins m = contentsMargins();
  const int inner = width - m.left() - m.right();
  return static_cast<int>(std::ceil(layOut(inner, nullptr))) + m.top() + m.bottom();
}

QSize SVWrappingLabel::sizeHint() const {
  const QMargins m = contentsMargins();
  // Rounded up, so the widest line isn't wrapped for want of a fraction of a point.
  const int width = static_cast<int>(std::ceil(widestLine(text(), font()))) + m.left() + m.right();
  return QSize(width, heightForWidth(width));
}

QSize SVWrappingLabel::minimumSizeHint() const {
  // Any width will do: long words break.
  return QSize(1, fontMetrics().height());
}

void SVWrappingLabel::setLabelColor(const QColor& color) {
  labelColor_ = color;
  update();
}

void SVWrappingLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // This pen holds when no label colour is set, since layOut then leaves the pen alone.
  painter.setPen(palette().color(foregroundRole()));
  painter.setFont(font());
  const QRect r = contentsRect();
  // layOut draws from (0, 0), so the origin moves to the contents first; the clip that follows is
  // in those moved coordinates.
  painter.translate(r.topLeft());
  painter.setClipRect(QRect(QPoint(0, 0), r.size()));
  layOut(r.width(), &painter);
}

}  // namespace sv::mac
