// What skyvane-decode and the programs that start it agree on. The caller passes the file
// (or a sealed memory file of its bytes) as descriptor kInputFd, an empty memory file as
// kAnswerFd and the write end of a pipe as kLifeFd, which closes when the decoder ends.
// The decoder fills the answer file with an AnswerHeader, then the picture's rows (R, G, B
// bytes a pixel, top row first, stride bytes apart) or the reason text of a failure. It
// writes the header last, so a decoder that dies on the way leaves no valid header.
#pragma once

#include <cstdint>

namespace sv::hosts {

inline constexpr int kInputFd = 3;
inline constexpr int kAnswerFd = 4;
inline constexpr int kLifeFd = 5;

inline constexpr char kAnswerMagic[8] = {'S', 'V', 'D', 'E', 'C', 'O', 'D', 'E'};
inline constexpr uint32_t kAnswerVersion = 1;
inline constexpr uint32_t kMaxReasonBytes = 1024;  // one line for the user

struct AnswerHeader {
  char magic[8];
  uint32_t version;
  int32_t status;  // sv::Status; Ok with the rows after the header
  uint32_t width;
  uint32_t height;
  uint64_t stride;       // bytes a row, 3 * width
  uint32_t reasonBytes;  // of the text after the header when status is not Ok
  uint32_t reserved[7];  // zero
};
static_assert(sizeof(AnswerHeader) == 64, "the layout both sides read");

}  // namespace sv::hosts
