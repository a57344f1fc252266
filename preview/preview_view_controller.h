// The preview extension's principal class: shows a picture with its detail sidebar, a text
// listing or a one-line message for the file Quick Look hands it.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <string>

#include "decoder/decoder_client.h"
#include "platform/quicklook.h"
#include "preview/preview_views.h"
#include "render/preferences.h"
#include "render/preview_render.h"

class QLabel;
class QPlainTextEdit;
class QScrollArea;
class QWidget;

namespace sv::mac {

// Lives on the main thread. Made only through create(): a request's background task holds a
// strong reference until its result has been shown, and the last reference is always
// dropped on the main thread. Nothing of a file is parsed here: each request starts the
// confined decoder (skyvane-decode) that the host program names, and shows its answer.
class SkyvanePreviewViewController final : public QObject,
                                           public QLPreviewingController,
                                           public SVPreviewLayoutTarget {
 public:
  // decoder: the path of skyvane-decode, as the host program found it beside itself.
  static std::shared_ptr<SkyvanePreviewViewController> create(std::string decoder);
  ~SkyvanePreviewViewController() override;

  // The root view, built by loadView on first use. The controller keeps it unless a parent
  // widget has taken it over; either way the controller never outlives its use of it.
  QWidget* view();
  bool isViewLoaded() const { return !root_.isNull(); }

  // Quick Look's entry point; the handler is always called on the main thread.
  void preparePreviewOfFileAtURL(const NSURL& url, CompletionHandler handler) override;

  void viewWillDisappear();
  void viewDidLayout();
  void viewDidAppear();

  void loadView();
  void relayout() override;
  void applyAppearance();
  void setXpsmVisible(bool visible);
  void showMessage(const QString& message);
  void showXpsm(const XpsmPreview& preview);

  // Exposed for testing: where each request's preferences come from (loadPreferences by
  // default), the preferences of the current request, and the views.
  void setPreferencesSource(std::function<Preferences()> source) {
    prefsSource_ = std::move(source);
  }
  const Preferences& preferences() const { return prefs_; }
  SVImageView* imageView() const { return imageView_; }
  QLabel* sidebar() const { return sidebar_; }
  // Carries the sidebar's frame and visibility; the label scrolls inside it.
  QScrollArea* sidebarFrame() const { return sidebarFrame_; }
  QLabel* message() const { return message_; }
  QLabel* xpsmHeadline() const { return xpsmHeadline_; }
  QLabel* xpsmProcesses() const { return xpsmProcesses_; }
  QLabel* xpsmFootnote() const { return xpsmFootnote_; }
  QWidget* xpsmRule() const { return xpsmRule_; }
  QPlainTextEdit* xpsmText() const { return xpsmText_; }
  bool xpsmMode() const { return xpsmMode_; }

 private:
  explicit SkyvanePreviewViewController(std::string decoder);

  struct Answer;
  void showAnswer(const CompletionHandler& handler, Answer& answer);
  void showListingResult(const CompletionHandler& handler, const XpsmPreview& preview, int code);
  void showPicture(const CompletionHandler& handler, QImage picture, const QString& details);

  std::weak_ptr<SkyvanePreviewViewController> self_;
  QPointer<SVPreviewRootView> root_;
  SVImageView* imageView_ = nullptr;
  SVWrappingLabel* sidebar_ = nullptr;
  QScrollArea* sidebarFrame_ = nullptr;
  QLabel* message_ = nullptr;
  std::shared_ptr<hosts::CancelSignal> cancel_;  // of the current request; empty before the first
  bool xpsmMode_ = false;
  SVLineLabel* xpsmHeadline_ = nullptr;
  SVLineLabel* xpsmProcesses_ = nullptr;
  SVLineLabel* xpsmFootnote_ = nullptr;
  QWidget* xpsmRule_ = nullptr;
  QPlainTextEdit* xpsmText_ = nullptr;  // the listing body and its scroll view in one
  Preferences prefs_;
  std::function<Preferences()> prefsSource_;
  std::string decoder_;
};

}  // namespace sv::mac
