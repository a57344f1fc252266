// Stands in for skyvane-decode in a prefix of the tests' own, beside copies of the plugins
// (tests/viewers/CMakeLists.txt): the box width asked picks one way of going wrong. The
// real plugins never meet it; they start the decoder of their own prefix.
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "hosts/decoder_answer.h"

namespace {

using sv::hosts::AnswerHeader;
using sv::hosts::kAnswerFd;

AnswerHeader header(int32_t status, uint32_t w, uint32_t h) {
  AnswerHeader a{};
  std::memcpy(a.magic, sv::hosts::kAnswerMagic, sizeof a.magic);
  a.version = sv::hosts::kAnswerVersion;
  a.status = status;
  a.width = w;
  a.height = h;
  a.stride = uint64_t{w} * 3;
  return a;
}

// Header, then rowBytes of grey.
void answer(const AnswerHeader& a, size_t rowBytes) {
  std::vector<uint8_t> grey(rowBytes, 128);
  if (pwrite(kAnswerFd, grey.data(), grey.size(), sizeof a) != static_cast<ssize_t>(grey.size()) ||
      pwrite(kAnswerFd, &a, sizeof a, 0) != static_cast<ssize_t>(sizeof a))
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  switch (std::atoi(argv[2])) {
    case 101: std::abort();
    case 102: {  // killed half-way through its rows
      answer(header(0, 32, 32), 32 * 3 * 16);
      raise(SIGKILL);
      return 0;
    }
    case 103:
      for (;;) pause();
    case 104: answer(header(0, 32, 32), 32 * 3 * 16); return 0;      // half the rows
    case 105: answer(header(0, 200, 200), 200 * 3 * 200); return 0;  // more than asked
    case 106: {
      AnswerHeader a = header(0, 32, 32);
      a.stride = 32 * 3 + 1;
      answer(a, a.stride * 32);
      return 0;
    }
    case 107: return 0;  // no answer at all
    case 108: {
      AnswerHeader a = header(0, 32, 32);
      a.version = 2;
      answer(a, 32 * 3 * 32);
      return 0;
    }
    case 109: return 3;
    case 110: answer(header(42, 0, 0), 0); return 1;  // a status nobody knows
    case 111:                                         // lets go of the pipe and lives on
      close(sv::hosts::kLifeFd);
      for (;;) pause();
    case 112: answer(header(0, 32, 32), 32 * 3 * 32); return 1;  // a picture, yet a failure
    case 120: answer(header(0, 32, 32), 32 * 3 * 32); return 0;  // a good picture
    case 121: {
      const char reason[] = "Cannot show this file: the fake's reason\n";
      AnswerHeader a = header(2, 0, 0);
      a.reasonBytes = sizeof reason - 1;
      if (pwrite(kAnswerFd, reason, a.reasonBytes, sizeof a) != a.reasonBytes) return 2;
      answer(a, 0);
      return 1;
    }
    default: return 2;
  }
}
