// The preview extension's principal class: shows a picture with its detail sidebar, a text
// listing or a one-line message for the file Quick Look hands it.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <string>

#include "core/measure/measure.h"
#include "decoder/decoder_client.h"
#include "platform/quicklook.h"
#include "preview/preview_views.h"
#include "render/preferences.h"
#include "render/preview_render.h"

class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QScrollArea;
class QShortcut;
class QWidget;

namespace sv::mac {

struct PreviewMeasures;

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

  // Whether the picture shows its stars circled; the key S and the sidebar's check box
  // switch it, and it holds for the next files too. Turned on before the stars are known,
  // it has them measured.
  void setCircleStars(bool on);
  bool circleStars() const { return circleStars_; }

  // Where the picture's measures stand: none (no picture), being measured, shown, or
  // could not be had.
  enum class MeasureState { None, Measuring, Known, Failed };
  MeasureState measureState() const { return measureState_; }
  // The measures shown; their star list once the decoder has listed the stars.
  const FrameMeasures& measures() const { return measures_; }
  bool starsKnown() const { return starsKnown_; }
  // A picture's measures or its stars are still on their way.
  bool measuresPending() const {
    return shownRequest_ != 0 && (measureState_ == MeasureState::Measuring || starsPending_);
  }

  // Exposed for testing: where each request's preferences come from (loadPreferences by
  // default), the preferences of the current request, and the views.
  void setPreferencesSource(std::function<Preferences()> source) {
    prefsSource_ = std::move(source);
  }
  const Preferences& preferences() const { return prefs_; }
  // The store of measures (defaultMeasureStorePath() unless set; "" keeps none).
  void setMeasureStorePath(std::string path) {
    storePath_ = std::move(path);
    storePathSet_ = true;
  }
  SVImageView* imageView() const { return imageView_; }
  QLabel* sidebar() const { return sidebar_; }
  // Carries the sidebar's frame and visibility; the label scrolls inside it.
  QScrollArea* sidebarFrame() const { return sidebarFrame_; }
  // The Measures group above the details: its heading, its rows and the star toggle.
  QLabel* measuresHeading() const { return measuresHeading_; }
  QLabel* measuresLabel() const { return measuresText_; }
  QCheckBox* starToggle() const { return starToggle_; }
  // The picture as decoded, without rings (imageView()->image() is what is shown).
  const QImage& picture() const { return picture_; }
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
  // A request's measures arrive; those of an earlier picture are dropped.
  void showMeasures(uint64_t picture, PreviewMeasures& measured);
  // From a worker: hands measured over to the window's thread, for the picture it is of.
  static void postMeasures(const std::shared_ptr<SkyvanePreviewViewController>& self,
                           uint64_t picture, PreviewMeasures measured);
  void measureStars();
  void showMeasuresGroup();
  // Back to no picture: its measures and rings go with it.
  void forgetPicture();
  // The shown picture: the decoded one, with rings when asked for and the stars are known,
  // drawn for the current scale of the view.
  void refreshPicture();
  double sidebarContentWidth() const;

  std::weak_ptr<SkyvanePreviewViewController> self_;
  QPointer<SVPreviewRootView> root_;
  SVImageView* imageView_ = nullptr;
  SVWrappingLabel* sidebar_ = nullptr;
  QScrollArea* sidebarFrame_ = nullptr;
  QWidget* measuresGroup_ = nullptr;
  QLabel* measuresHeading_ = nullptr;
  SVWrappingLabel* measuresText_ = nullptr;
  QCheckBox* starToggle_ = nullptr;
  QShortcut* starKey_ = nullptr;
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
  std::string storePath_;
  bool storePathSet_ = false;

  // The picture on view and its measures.
  uint64_t requests_ = 0;      // requests made: each picture's measures carry its number
  uint64_t shownRequest_ = 0;  // whose picture is on view (0: none)
  std::string shownPath_;
  std::string shownStorePath_;
  QImage picture_;
  FrameMeasures measures_;
  MeasureState measureState_ = MeasureState::None;
  QString measureReason_;
  bool starsKnown_ = false;
  bool starsPending_ = false;  // a measure that lists the stars is on its way
  bool circleStars_ = false;
  double ringScale_ = 0;  // picture pixels per point the rings were drawn for
};

}  // namespace sv::mac
