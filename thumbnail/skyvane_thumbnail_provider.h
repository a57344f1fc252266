// The thumbnail extension's principal class: answers the system's thumbnail requests
// for XISF, FITS and project files with a drawing of the rendered picture.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/quicklook.h"
#include "render/preferences.h"

namespace sv {
class Reader;
}

class SkyvaneThumbnailProvider : public QLThumbnailProvider {
 public:
  SkyvaneThumbnailProvider() = default;
  // Exposed for testing: reads the preferences from this file instead of the user's, so
  // that tests never touch the real one. An empty path means the user's file.
  explicit SkyvaneThumbnailProvider(std::string preferencesFile)
      : preferencesFile_(std::move(preferencesFile)) {}

  // Every failure is a nil reply with no error: the system keeps its generic icon.
  void provideThumbnailForFileRequest(const QLFileThumbnailRequest& request,
                                      CompletionHandler handler) override;
  // A request's work on a file that is open already (a confined decoder's descriptor): the
  // render at size pixels (0: the default) and the reply that draws it at scale, as a file
  // request answers. Null, with lastRefusal() set, when there is no thumbnail.
  std::shared_ptr<QLThumbnailReply> replyForReader(sv::Reader& reader, uint32_t size,
                                                   CGFloat scale);
  // Threads for each decode (0, the default: as many as pay); a host running several
  // requests at once gives each one.
  void setDecodeThreads(uint32_t threads) { decodeThreads_ = threads; }

  // Reads the preferences now, and loads the fonts of the format label when they ask for
  // one, for the next request alone: a host that confines itself before the request's
  // file is opened calls this first, so the request itself opens nothing else.
  void prepareNextRequest();
  // The same with preferences the host read once for many requests (and whose label fonts
  // it loaded): the next request reads no file but its own.
  void prepareNextRequest(const sv::mac::Preferences& prefs) {
    const std::lock_guard<std::mutex> lock(mutex_);
    prepared_ = prefs;
  }

  // Requests may come on several threads at once, as the system sends them; the two below
  // then tell of whichever finished last.
  // Why the last request was answered with no thumbnail, in one line for the user (empty
  // after a thumbnail). The answer itself stays nil without an error, as the system expects.
  std::string lastRefusal() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return lastRefusal_;
  }
  // Whether the last request's picture was cut short or paced by the time budget, so that
  // another run may draw it otherwise (false after a refusal).
  bool lastHurried() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return lastHurried_;
  }

 private:
  sv::mac::Preferences loadPreferences() const;
  // The preferences prepared for the next request, now taken by this one.
  std::optional<sv::mac::Preferences> takePrepared();
  void finish(std::string refusal, bool hurried);

  std::string preferencesFile_;
  std::optional<sv::mac::Preferences> prepared_;
  uint32_t decodeThreads_ = 0;
  mutable std::mutex mutex_;  // guards the three members below
  std::string lastRefusal_;
  bool lastHurried_ = false;
};
