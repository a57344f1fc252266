#include "decoder/measure_call.h"

#include "decoder/measure_answer.h"

namespace sv::hosts {

std::vector<std::string> measureArgs() {
  return {"measure"};
}

bool measureInDecoder(const std::string& decoder, int fd, const CancelSignal* cancel,
                      FrameMeasures& out, DecoderAnswer& answer) {
  out = FrameMeasures();
  DecoderCall call;
  call.decoder = decoder;
  call.fd = fd;
  call.args = measureArgs();
  call.timeLimitMs = kMeasureLimitMs * kDecoderSlowdown;
  call.measureAnswer = true;
  call.cancel = cancel;
  call.prefix = "measure: ";
  const mac::ViewerAllocate none = [](uint32_t, uint32_t, size_t&) -> uint8_t* { return nullptr; };
  if (!runDecoder(call, none, answer)) return false;
  if (answer.kind != AnswerKind::Measures || !parseMeasurePairs(answer.blocks, out)) {
    answer.status = Status::ReadError;
    answer.reason = call.prefix + "the decoder's measures do not add up";
    out = FrameMeasures();
    return false;
  }
  return true;
}

}  // namespace sv::hosts
