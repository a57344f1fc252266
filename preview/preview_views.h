// The views of the preview: a root view that reports its size changes, the fitted picture,
// and the frame arithmetic helpers shared by the controller's relayout.
#pragma once

#include <QColor>
#include <QFont>
#include <QImage>
#include <QLabel>
#include <QRect>
#include <QString>
#include <QWidget>

namespace sv::mac {

// Anything that lays the preview's views out again when the root view changes.
class SVPreviewLayoutTarget {
 public:
  virtual void relayout() = 0;

 protected:
  ~SVPreviewLayoutTarget() = default;
};

// A rectangle in points with the origin at the bottom left, as the preview's frames are
// computed.
struct Frame {
  double x = 0, y = 0, width = 0, height = 0;
};

// The one conversion from bottom-left frames to Qt's top-left geometry inside a view whose
// bounds are boundsHeight points high.
QRect toQtGeometry(const Frame& f, double boundsHeight);
// The reverse, for rectangles Qt reports (a visible region).
Frame fromQtGeometry(const QRect& r, double boundsHeight);

// Widest line of text in font, in points; 0 for no lines.
double widestLine(const QString& text, const QFont& font);

// The root view. Every size change, show or re-parenting asks its target to lay out again;
// the target is not owned and must clear itself (setLayoutTarget(nullptr)) before it goes.
class SVPreviewRootView final : public QWidget {
 public:
  explicit SVPreviewRootView(QWidget* parent = nullptr);

  void setLayoutTarget(SVPreviewLayoutTarget* target) { layoutTarget_ = target; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void askRelayout();

  SVPreviewLayoutTarget* layoutTarget_ = nullptr;
};

// The picture: scaled proportionally up or down to fit, centred, smoothly filtered.
class SVImageView final : public QWidget {
 public:
  explicit SVImageView(QWidget* parent = nullptr);

  void setImage(QImage image);
  const QImage& image() const { return image_; }
  // Where the picture is drawn inside the view (Qt coordinates); empty without a picture.
  QRect imageRect() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QImage image_;
};

// A one-line label whose text is cut at the tail, with an ellipsis, when it is wider than
// the label; text() keeps the whole line.
class SVLineLabel final : public QLabel {
 public:
  explicit SVLineLabel(QWidget* parent = nullptr);

  // The text as drawn at the current width.
  QString displayedText() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// A wrapping label that breaks a word too long for its width as well, the way the
// platform's wrapping labels do, instead of widening itself to the word and being cut off.
class SVWrappingLabel final : public QLabel {
 public:
  explicit SVWrappingLabel(QWidget* parent = nullptr);

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

  // Text of label and value lines, each pair followed by a blank line (the sidebar's): the
  // labels are drawn in this colour, the values in the label's own. Invalid: one colour.
  void setLabelColor(const QColor& color);
  QColor labelColor() const { return labelColor_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor labelColor_;

  // Lays the text out at width and returns its height; draws it too when painter is set.
  double layOut(double width, QPainter* painter) const;
};

}  // namespace sv::mac
