// Stands in for skyvane-decode in a prefix of the tests' own, beside copies of the plugins
// (tests/viewers/CMakeLists.txt): the box width asked picks one way of going wrong. The
// real plugins never meet it; they start the decoder of their own prefix. The preview's
// arguments are its settings, so there the file's text is the number (the 200s are the
// preview's own answers, the others as for the plugins).
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "decoder/decoder_answer.h"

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

// A refusal with reason, as the real decoder gives one: exit 1.
int refuse(const std::string& reason) {
  AnswerHeader a = header(2, 0, 0);
  a.reasonBytes = static_cast<uint32_t>(reason.size());
  if (pwrite(kAnswerFd, reason.data(), reason.size(), sizeof a) !=
      static_cast<ssize_t>(reason.size()))
    return 2;
  answer(a, 0);
  return 1;
}

using sv::hosts::AnswerKind;

std::string blocksOf(const std::vector<std::string>& texts) {
  std::string blocks;
  for (const std::string& t : texts) sv::hosts::appendBlock(blocks, t);
  return blocks;
}

// A preview answer: kind, rows of grey (w x h as declared, rowBytes of them written), then
// the blocks; count and bytes as given (-1: as the blocks are).
int preview(AnswerKind kind, uint32_t w, uint32_t h, size_t rowBytes, const std::string& blocks,
            long count, long long bytes, uint32_t flags = 0) {
  AnswerHeader a = header(0, w, h);
  a.kind = static_cast<uint32_t>(kind);
  a.flags = flags;
  a.blockCount = static_cast<uint32_t>(count);
  a.blockBytes = bytes < 0 ? blocks.size() : static_cast<uint64_t>(bytes);
  if (pwrite(kAnswerFd, blocks.data(), blocks.size(), static_cast<off_t>(sizeof a + rowBytes)) !=
      static_cast<ssize_t>(blocks.size()))
    return 2;
  answer(a, rowBytes);
  return 0;
}

int previewCase(int c) {
  const std::vector<std::string> rows = {"Object", "M 42", "Filter", "Ha"};
  const std::vector<std::string> listing = {"3 process icons", "Curves", "Saved by the fake",
                                            "line one\nline two\n"};
  const std::string rowBlocks = blocksOf(rows);
  switch (c) {
    case 201: return preview(AnswerKind::Picture, 32, 32, 32 * 3 * 32, rowBlocks, 4, -1);
    case 202:
      return preview(AnswerKind::Listing, 0, 0, 0, blocksOf(listing), 4, -1,
                     sv::hosts::kListingWraps);
    case 203: return preview(AnswerKind::Unreadable, 0, 0, 0, {}, 0, 0);
    case 204: return refuse("the fake's reason");
    case 205:  // deaf to the request to stop
      signal(SIGTERM, SIG_IGN);
      for (;;) pause();
    case 210: {  // the last length runs past the blocks
      std::string b = blocksOf({"Object", "M 42", "Filter"});
      sv::hosts::appendBlock(b, "Ha");
      b[b.size() - 6] = 9;
      return preview(AnswerKind::Picture, 32, 32, 32 * 3 * 32, b, 4, -1);
    }
    case 211:  // more bytes declared than the lengths fill
      return preview(AnswerKind::Picture, 32, 32, 32 * 3 * 32, rowBlocks + "junk", 4, -1);
    case 212: {  // more rows than any file has
      std::vector<std::string> many;
      for (uint32_t i = 0; i < 2 * sv::hosts::kMaxDetailRows + 2; ++i) many.push_back("x");
      return preview(AnswerKind::Picture, 32, 32, 32 * 3 * 32, blocksOf(many),
                     static_cast<long>(many.size()), -1);
    }
    case 213:  // a label without its value
      return preview(AnswerKind::Picture, 32, 32, 32 * 3 * 32,
                     blocksOf({"Object", "M 42", "Filter"}), 3, -1);
    case 214:  // a value beyond the bound
      return preview(AnswerKind::Picture, 32, 32, 32 * 3 * 32,
                     blocksOf({"Object", std::string(sv::hosts::kMaxDetailBytes + 1, 'M')}), 2, -1);
    case 215:  // a listing without its text
      return preview(AnswerKind::Listing, 0, 0, 0, blocksOf({"a", "b", "c"}), 3, -1);
    case 216:  // a listing with rows
      return preview(AnswerKind::Listing, 32, 32, 32 * 3 * 32, blocksOf(listing), 4, -1);
    case 217:  // a listing whose blocks run past the answer
      return preview(AnswerKind::Listing, 0, 0, 0, blocksOf(listing), 4,
                     static_cast<long long>(blocksOf(listing).size()) + 100);
    case 218: return preview(AnswerKind::Picture, 1401, 1, 1401 * 3, rowBlocks, 4, -1);
    case 219: return preview(static_cast<AnswerKind>(7), 0, 0, 0, blocksOf(listing), 4, -1);
    case 220: return preview(AnswerKind::Picture, 32, 32, 32 * 3 * 16, rowBlocks, 4, -1);
    case 221: return preview(AnswerKind::Unreadable, 0, 0, 0, blocksOf({"why"}), 1, -1);
    default: return 2;
  }
}

// The file's text as a number (the preview's case).
int caseInFile() {
  char text[16] = {};
  if (pread(sv::hosts::kInputFd, text, sizeof text - 1, 0) <= 0) return 0;
  return std::atoi(text);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const int c = std::strcmp(argv[1], "preview") == 0 ? caseInFile() : std::atoi(argv[2]);
  if (c >= 200) return previewCase(c);
  switch (c) {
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
    case 113: {  // a picture with the preview's details after it
      const std::string details = blocksOf({"Object", "M 42"});
      AnswerHeader a = header(0, 32, 32);
      a.blockCount = 2;
      a.blockBytes = details.size();
      if (pwrite(kAnswerFd, details.data(), details.size(), sizeof a + 32 * 3 * 32) !=
          static_cast<ssize_t>(details.size()))
        return 2;
      answer(a, 32 * 3 * 32);
      return 0;
    }
    case 120: answer(header(0, 32, 32), 32 * 3 * 32); return 0;  // a good picture
    case 122:
    case 123: {  // a picture the clock shaped; one with a flag nobody knows
      AnswerHeader a = header(0, 32, 32);
      a.flags = c == 122 ? sv::hosts::kPictureHurried : 4;
      answer(a, 32 * 3 * 32);
      return 0;
    }
    case 121: return refuse("Cannot show this file: the fake's reason\n");
    default: return 2;
  }
}
