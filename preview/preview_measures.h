// The star measures of the file a preview shows: from the store when it knows the file as
// it is now, else measured in the confined decoder and stored. Runs off the window's thread;
// nothing of the file is read in this process.
#pragma once

#include <functional>
#include <string>

#include "core/measure/measure.h"
#include "decoder/decoder_client.h"

namespace sv::mac {

struct PreviewMeasures {
  bool ok = false;
  bool fromStore = false;  // the stored figures: no star list
  bool withStars = false;  // measures.starList holds the stars to circle
  FrameMeasures measures;
  std::string reason;  // when not ok: why, in one line
};

struct PreviewMeasureCall {
  std::string path;
  std::string decoder;
  std::string storePath;   // "" keeps nothing and looks nothing up
  bool wantStars = false;  // the stored figures alone will not do: the stars are wanted too
  const hosts::CancelSignal* cancel = nullptr;
};

// Reports, in order: the stored figures when the store knows the file; then, unless those
// were enough, the decoder's figures with the star list (stored for the next time) or why
// there are none. Nothing after a cancel. report runs on the calling thread.
void measureForPreview(const PreviewMeasureCall& call,
                       const std::function<void(PreviewMeasures)>& report);

}  // namespace sv::mac
