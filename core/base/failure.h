// Why a file was refused, in one line a user can act on ("the header has no END card").
// The site that finds the fault records the reason with its status; every surface (the
// thumbnailer, the viewers' plugins, the preview) shows it. A reason lives in a fixed buffer
// of the thread that found the fault: the good path writes and allocates nothing.
#pragma once

#include "core/base/status.h"

namespace sv {

struct FailureNote {
  Status status = Status::Ok;
  uint32_t serial = 0;  // counts the reasons recorded on this thread
  char text[200] = {};
};

// Records the reason (printf format) for s on this thread and returns s.
Status failWith(Status s, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The reason recorded on this thread with s since the last clearFailure, or a plain line
// for s when none was (or one was recorded with another status).
const char* failureReason(Status s);
void clearFailure();
// Changes whenever a reason is recorded: tells whether a call recorded one of its own.
uint32_t failureSerial();

// What this thread has recorded, to hand a reason found on a worker to the caller's thread.
FailureNote currentFailure();
void restoreFailure(const FailureNote& note);

}  // namespace sv
