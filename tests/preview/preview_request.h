// Asking the preview's controller for a file's preview, as the preview window does.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "preview/preview_view_controller.h"
#include "tests/preview/qt_test_support.h"

namespace sv::test {

// Asks for a preview of path and waits for the handler; the error it got, if any.
inline std::optional<NSError> request(mac::SkyvanePreviewViewController& c,
                                      const std::string& path) {
  bool answered = false;
  std::optional<NSError> error;
  c.preparePreviewOfFileAtURL(*NSURL::fileURLWithPath(path), [&](std::optional<NSError> e) {
    answered = true;
    error = e;
  });
  EXPECT_TRUE(runUntil([&] { return answered; }));
  return error;
}

}  // namespace sv::test
