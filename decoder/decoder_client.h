// The plugins' side of skyvane-decode: one decoder process per picture, handed the file as
// a descriptor, stopped past its time limit, its answer checked before a byte of it is used.
// Nothing here parses the file; whatever the decoder does, the caller gets a picture or a
// reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/base/status.h"
#include "decoder/decoder_answer.h"
#include "render/viewer_header.h"

namespace sv::hosts {

// A decoder that takes longer than its budget by this much is stopped. The budget bounds
// the reading of rows; opening a compressed block (up to the block limit) comes on top.
inline constexpr uint32_t kDecoderMarginMs = 3000;
// A whole frame has no time budget of its own (only its size is bounded): it gets this long.
inline constexpr uint32_t kFullFrameLimitMs = 60000;
// A decoder asked to stop (a cancel) has this long to answer with what it has before it is
// killed.
inline constexpr uint32_t kCancelGraceMs = 1000;
#if defined(__SANITIZE_ADDRESS__)
inline constexpr uint32_t kDecoderSlowdown = 5;  // a sanitizer build runs several times slower
#else
inline constexpr uint32_t kDecoderSlowdown = 1;
#endif

// How long a decoder with a time budget of budgetMs may run.
inline uint32_t decoderTimeLimit(uint32_t budgetMs) {
  return (budgetMs + kDecoderMarginMs) * kDecoderSlowdown;
}

// The decoder installed beside the plugin holding `symbol`: relative is the path from that
// plugin's folder to the decoder, fixed when it was built. "" when it cannot be told.
std::string decoderBeside(const void* symbol, const char* relative);
// The same for a program: relative is the path from the running program's folder.
std::string decoderBesideProgram(const char* relative);

// A request's cancel, set from any thread; a decoder call waiting on it wakes at once (a
// flag polled now and then would let a decode that is nearly done finish instead).
class CancelSignal {
 public:
  CancelSignal();
  ~CancelSignal();
  CancelSignal(const CancelSignal&) = delete;
  CancelSignal& operator=(const CancelSignal&) = delete;

  void set();
  bool isSet() const;
  int fd() const { return fd_; }  // readable once set; -1 when none could be had

 private:
  int fd_ = -1;
};

struct DecoderCall {
  std::string decoder;            // its path
  int fd = -1;                    // the file, or a sealed memory file of its bytes (kept open)
  std::vector<std::string> args;  // after the program name
  uint32_t maxWidth = 0;          // the largest picture the caller asked for
  uint32_t maxHeight = 0;
  uint64_t maxPixels = UINT64_MAX;
  uint32_t timeLimitMs = 0;
  std::string prefix;  // put before the reasons of the decoder's own faults
  // The preview's answer: detail blocks after the rows, or a listing without rows. The
  // plugins' answers have neither, and one that does is refused.
  bool previewAnswer = false;
  // A frame's measures: name, value blocks and no rows; nothing else is accepted then.
  bool measureAnswer = false;
  // Once set, the decoder is asked to stop (SIGTERM: it answers with what it has) and is
  // killed kCancelGraceMs later; an answer it gave still counts.
  const CancelSignal* cancel = nullptr;
};

struct DecoderAnswer {
  Status status = Status::Ok;
  uint32_t width = 0;
  uint32_t height = 0;
  std::string reason;  // on failure: one line for the user
  AnswerKind kind = AnswerKind::Picture;
  uint32_t flags = 0;
  std::vector<std::string> blocks;  // the preview's, each checked against its bound
};

// Runs the decoder and copies its picture into a buffer from allocate. True with a picture;
// else answer.status and answer.reason say why (the decoder's own reason, or what went
// wrong with it: missing, crashed, stopped, an answer that does not add up; Canceled with
// no reason when call.cancel ended it). A preview's listing is true without a picture.
bool runDecoder(const DecoderCall& call, const mac::ViewerAllocate& allocate,
                DecoderAnswer& answer);

// A picture left in the decoder's sealed answer rather than copied out: rows point into a
// private mapping of the whole answer (copy-on-write, so the caller may change them), which
// the caller unmaps (munmap(map, bytes)) once done with the picture.
struct MappedPicture {
  void* map = nullptr;
  size_t bytes = 0;
  uint8_t* rows = nullptr;
  size_t stride = 0;
};

// As runDecoder, with the picture mapped where the decoder wrote it: no copy of its rows.
bool runDecoderMapped(const DecoderCall& call, MappedPicture& picture, DecoderAnswer& answer);
// Lets a picture runDecoderMapped gave go; picture is empty afterwards.
void unmapPicture(MappedPicture& picture);

// The arguments of a viewer's picture in a box (0 x 0: the frame at its own size).
std::vector<std::string> viewerArgs(uint32_t boxWidth, uint32_t boxHeight);
// The decoder's time limit and largest picture for a viewer's picture of header's frame.
void limitViewerCall(const mac::ViewerHeader& header, uint32_t boxWidth, uint32_t boxHeight,
                     DecoderCall& call);

// A memory file holding bytes, sealed against any change; -1 (errno set) on failure.
int sealedCopy(const void* bytes, size_t size);

// A memory file that grows as bytes are appended, mapped read-only so that the caller can
// read a header in place, then sealed and handed over whole: a stream's bytes in one copy.
class GrowingMemoryFile {
 public:
  GrowingMemoryFile() = default;
  ~GrowingMemoryFile();
  GrowingMemoryFile(const GrowingMemoryFile&) = delete;
  GrowingMemoryFile& operator=(const GrowingMemoryFile&) = delete;

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool reserve(size_t bytes);
  bool append(const uint8_t* bytes, size_t n);
  // Unmaps, trims to size and seals; the descriptor (owned here) or -1.
  int seal();

 private:
  int fd_ = -1;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace sv::hosts
