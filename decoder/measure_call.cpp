/*
 * Asks the decoder for a frame's measures through runDecoder and turns the blocks of its answer
 * into a FrameMeasures, which is left empty on failure.
 */
#include "decoder/measure_call.h"

#include "decoder/measure_answer.h"

namespace sv::hosts {

std::vector<std::string> measureArgs(bool stars) {
  if (stars) return {"measure", "stars"};
  return {"measure"};
}

bool measureInDecoder(const std::string& decoder, int fd, const CancelSignal* cancel,
                      FrameMeasures& out, DecoderAnswer& answer, bool stars) {
  out = FrameMeasures();
  DecoderCall call;
  call.decoder = decoder;
  call.fd = fd;
  call.args = measureArgs(stars);
  call.timeLimitMs = kMeasureLimitMs * kDecoderSlowdown;
  call.measureAnswer = true;
  call.cancel = cancel;
  call.prefix = "measure: ";
  // Measures come without a picture, so a request for rows gets null.
  const mac::ViewerAllocate none = [](uint32_t, uint32_t, size_t&) -> uint8_t* { return nullptr; };
  if (!runDecoder(call, none, answer)) return false;
  // A list nobody asked for is as wrong as a damaged one.
  if (answer.kind != AnswerKind::Measures || !parseMeasurePairs(answer.blocks, out) ||
      (!stars && !out.starList.empty())) {
    answer.status = Status::ReadError;
    answer.reason = call.prefix + "the decoder's measures do not add up";
    // Needed when the blocks parsed well but hold stars not asked for: out is then already filled.
    out = FrameMeasures();
    return false;
  }
  return true;
}

}  // namespace sv::hosts
