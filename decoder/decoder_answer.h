// What skyvane-decode and the programs that start it agree on. The caller passes the file
// (or a sealed memory file of its bytes) as descriptor kInputFd, an empty memory file as
// kAnswerFd and the write end of a pipe as kLifeFd, which closes when the decoder ends.
// The decoder fills the answer file with an AnswerHeader, then the picture's rows (R, G, B
// bytes a pixel, top row first, stride bytes apart) or the reason text of a failure. It
// writes the header last, so a decoder that dies on the way leaves no valid header.
//
// The preview's answer adds blocks after the rows: each a uint32 length (host order) and
// that many bytes, blockCount of them in blockBytes. A picture's blocks are its detail rows
// as label, value pairs; a listing (no rows) has headline, processes, footnote and text.
// A measure's answer has no rows, only its name, value pairs (decoder/measure_answer.h).
#pragma once

#include <cstdint>
#include <string>

namespace sv::hosts {

inline constexpr int kInputFd = 3;
inline constexpr int kAnswerFd = 4;
inline constexpr int kLifeFd = 5;

inline constexpr char kAnswerMagic[8] = {'S', 'V', 'D', 'E', 'C', 'O', 'D', 'E'};
inline constexpr uint32_t kAnswerVersion = 1;
inline constexpr uint32_t kMaxReasonBytes = 1024;  // one line for the user

// What follows the header of a successful answer.
enum class AnswerKind : uint32_t {
  Picture = 0,     // rows; for the preview, detail rows after them
  Listing = 1,     // no rows; the four listing blocks
  Unreadable = 2,  // no rows, no blocks: a listing kind that could not be parsed
  Measures = 3,    // no rows; a frame's star measures as name, value pairs
};
inline constexpr uint32_t kListingWraps = 1;  // flags: the listing's lines wrap
// flags: the time budget shaped the picture, so another run may draw it otherwise.
inline constexpr uint32_t kPictureHurried = 2;

inline constexpr uint32_t kListingBlocks = 4;
// Bounds the preview side holds the blocks to, well above what the readers make.
inline constexpr uint32_t kMaxDetailRows = 64;
inline constexpr uint32_t kMaxDetailBytes = 4096;            // one label or value
inline constexpr uint32_t kMaxListingLineBytes = 65536;      // headline, processes, footnote
inline constexpr uint32_t kMaxListingTextBytes = 64u << 20;  // the listing body
inline constexpr uint64_t kMaxBlockBytes = (64u << 20) + 65536 * 4;  // all blocks with prefixes

struct AnswerHeader {
  char magic[8];
  uint32_t version;
  int32_t status;  // sv::Status; Ok with the rows after the header
  uint32_t width;
  uint32_t height;
  uint64_t stride;       // bytes a row, 3 * width
  uint32_t reasonBytes;  // of the text after the header when status is not Ok
  uint32_t kind;         // AnswerKind; Picture for the viewer and the thumbnail
  uint32_t blockCount;   // blocks after the rows (the preview's only)
  uint32_t flags;        // kListingWraps, kPictureHurried
  uint64_t blockBytes;   // of those blocks, their length prefixes included
  uint32_t reserved[2];  // zero
};
static_assert(sizeof(AnswerHeader) == 64, "the layout both sides read");

// Appends text to blocks as one block: its length, then its bytes.
inline void appendBlock(std::string& blocks, const std::string& text) {
  const auto length = static_cast<uint32_t>(text.size());
  blocks.append(reinterpret_cast<const char*>(&length), sizeof length);
  blocks += text;
}

}  // namespace sv::hosts
