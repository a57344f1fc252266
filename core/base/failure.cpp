#include "core/base/failure.h"

#include <cstdarg>
#include <cstdio>

namespace sv {
namespace {

thread_local FailureNote tNote;

// What a refusal says when its site recorded nothing more particular.
const char* plainReason(Status s) {
  switch (s) {
    case Status::NotRecognized: return "not a FITS, XISF, SER or project file";
    case Status::Malformed: return "the file is damaged: it contradicts its own format";
    case Status::Unsupported: return "a variant of the format Skyvane does not read";
    case Status::ResourceLimit: return "larger than Skyvane reads";
    case Status::Truncated: return "the file ends before its data do";
    case Status::ReadError: return "the file could not be read";
    default: return statusText(s);
  }
}

}  // namespace

Status failWith(Status s, const char* format, ...) {
  tNote.status = s;
  ++tNote.serial;
  va_list args;
  va_start(args, format);
  if (vsnprintf(tNote.text, sizeof tNote.text, format, args) < 0) tNote.text[0] = '\0';
  va_end(args);
  return s;
}

const char* failureReason(Status s) {
  return tNote.status == s && tNote.text[0] ? tNote.text : plainReason(s);
}

void clearFailure() {
  tNote.status = Status::Ok;
  tNote.text[0] = '\0';
}

uint32_t failureSerial() {
  return tNote.serial;
}

FailureNote currentFailure() {
  return tNote;
}

void restoreFailure(const FailureNote& note) {
  tNote = note;
}

}  // namespace sv
