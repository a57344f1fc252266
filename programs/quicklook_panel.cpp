#include "programs/quicklook_panel.h"

#include <QApplication>
#include <QFileInfo>
#include <QHideEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QShortcut>
#include <QStackedLayout>
#include <QStyle>
#include <QVBoxLayout>

#include <utility>

#include "preview/preview_view_controller.h"

namespace sv::hosts {

QuickLookPanel::QuickLookPanel(std::string decoder, QWidget* parent)
    : QWidget(parent), controller_(mac::SkyvanePreviewViewController::create(std::move(decoder))) {
  auto* stack = new QStackedLayout(this);
  stack->setStackingMode(QStackedLayout::StackOne);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->addWidget(controller_->view());

  placeholder_ = new QWidget(this);
  auto* column = new QVBoxLayout(placeholder_);
  column->addStretch(1);
  placeholderIcon_ = new QLabel(placeholder_);
  placeholderIcon_->setAlignment(Qt::AlignCenter);
  placeholderName_ = new QLabel(placeholder_);
  placeholderName_->setAlignment(Qt::AlignCenter);
  placeholderName_->setWordWrap(true);
  QFont nameFont = QApplication::font();
  nameFont.setPixelSize(14);
  placeholderName_->setFont(nameFont);
  column->addWidget(placeholderIcon_);
  column->addSpacing(12);
  column->addWidget(placeholderName_);
  // Why the file shows no preview, so that a damaged download is told from a format
  // Skyvane does not read.
  placeholderReason_ = new QLabel(placeholder_);
  placeholderReason_->setAlignment(Qt::AlignCenter);
  placeholderReason_->setWordWrap(true);
  placeholderReason_->setForegroundRole(QPalette::PlaceholderText);
  placeholderReason_->setVisible(false);
  column->addSpacing(6);
  column->addWidget(placeholderReason_);
  column->addStretch(1);
  stack->addWidget(placeholder_);
  stack->setCurrentIndex(0);

  // Escape closes the panel whichever view has the focus (the listing keeps it).
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  escape->setContext(Qt::WindowShortcut);
  QObject::connect(escape, &QShortcut::activated, this, &QWidget::close);
}

QuickLookPanel::~QuickLookPanel() {
  // The view belongs to this window; the controller may outlive it while a task runs.
  controller_->viewWillDisappear();
}

void QuickLookPanel::open(const std::string& fileArgument, Finished finished) {
  answered_ = false;
  error_.reset();
  // A placeholder left by an earlier file gives way to the preview again.
  static_cast<QStackedLayout*>(layout())->setCurrentWidget(controller_->view());
  std::optional<NSURL> url = NSURL::URLWithString(fileArgument);
  const QString fileName = url ? QString::fromStdString(url->lastPathComponent())
                               : QFileInfo(QString::fromStdString(fileArgument)).fileName();
  setWindowTitle(fileName.isEmpty() ? QStringLiteral("Skyvane") : fileName);
  if (!url) {
    // The panel, not the extension, refuses a name it cannot make into a URL.
    answered_ = true;
    error_ = NSError{NSCocoaErrorDomain, NSFileReadUnknownError, "not a file path or URL"};
    showPlaceholder(fileName, QString::fromStdString(error_->localizedDescription));
    if (finished) finished(error_);
    return;
  }
  QPointer<QuickLookPanel> panel(this);
  controller_->preparePreviewOfFileAtURL(
      *url, [panel, fileName, finished](std::optional<NSError> error) {
        if (panel) {
          panel->answered_ = true;
          panel->error_ = error;
          if (error)
            panel->showPlaceholder(fileName, QString::fromStdString(error->localizedDescription));
        }
        if (finished) finished(error);
      });
}

void QuickLookPanel::showPlaceholder(const QString& fileName, const QString& reason) {
  const QIcon icon = style()->standardIcon(QStyle::SP_FileIcon);
  placeholderIcon_->setPixmap(icon.pixmap(128, 128));
  placeholderName_->setText(fileName);
  placeholderReason_->setText(reason);
  placeholderReason_->setVisible(!reason.isEmpty());
  static_cast<QStackedLayout*>(layout())->setCurrentWidget(placeholder_);
}

void QuickLookPanel::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  controller_->viewDidAppear();
}

void QuickLookPanel::hideEvent(QHideEvent* event) {
  // Closing the panel makes the preview disappear, which stops a decode still running. A
  // hide the window system sends (minimised, another desktop) is not a close: the preview
  // is still wanted when the window comes back.
  if (!event->spontaneous()) controller_->viewWillDisappear();
  QWidget::hideEvent(event);
}

}  // namespace sv::hosts
