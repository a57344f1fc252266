// The preview panel of the Linux desktop: a window that hosts the preview controller's
// view for one file, the way the system's quick-look panel hosts the extension.
#pragma once

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/quicklook.h"

class QLabel;

namespace sv::mac {
class SkyvanePreviewViewController;
}

namespace sv::hosts {

class QuickLookPanel final : public QWidget {
 public:
  using Finished = std::function<void(const std::optional<NSError>&)>;

  // decoder: the path of skyvane-decode, which makes every preview.
  explicit QuickLookPanel(std::string decoder, QWidget* parent = nullptr);
  ~QuickLookPanel() override;

  // Asks the controller for a preview of fileArgument (a path or a file:// URL); finished is
  // called on the main thread once the controller has answered. A refused preview shows
  // the file's name and a generic icon instead.
  void open(const std::string& fileArgument, Finished finished);

  bool answered() const { return answered_; }
  const std::optional<NSError>& error() const { return error_; }
  mac::SkyvanePreviewViewController& controller() { return *controller_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void showPlaceholder(const QString& fileName, const QString& reason);

  std::shared_ptr<mac::SkyvanePreviewViewController> controller_;
  QWidget* placeholder_ = nullptr;
  QLabel* placeholderIcon_ = nullptr;
  QLabel* placeholderName_ = nullptr;
  QLabel* placeholderReason_ = nullptr;
  bool answered_ = false;
  std::optional<NSError> error_;
};

}  // namespace sv::hosts
