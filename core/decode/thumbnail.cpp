// decodeThumbnail: which block is decoded (the embedded thumbnail or the main image, a
// gzip stream inflated first), and the stages that decode it, in order.
#include <algorithm>
#include <optional>
#include <vector>

#include "core/base/alloc.h"
#include "core/base/worker_pool.h"
#include "core/decode/decode.h"
#include "core/decode/stages.h"
#include "core/io/gzip_reader.h"
#include "core/pixels/convert.h"

namespace sv {

namespace {

// The caller's report of one decode, from what its stages left.
void report(const PixelBlock& block, const DecodePlan& plan, const PassProgress& prog,
            const Budget& budget, const DecodeOptions& opts, const StretchParams& params,
            bool fromMemory, bool completed, bool useThumbnail, DecodeInfo& i) {
  i = DecodeInfo();
  i.srcWidth = block.width;
  i.srcHeight = block.height;
  i.channels = block.channels;
  i.bytesRead = prog.bytes;
  i.rowsRead = static_cast<uint32_t>(std::min<uint64_t>(prog.rows, UINT32_MAX));
  i.elapsedMs = clampU32(microsBetween(budget.start, Clock::now()) / 1000);
  i.subsampled = plan.subsampled;
  i.exhausted = prog.exhausted;
  i.hurried = prog.hurried;
  i.outputRowsDone = prog.firstPassRows;
  i.passes = prog.passes;
  i.setupMs = prog.setupMs;
  i.completed = completed;
  i.usedThumbnail = useThumbnail;
  i.cfa = plan.cfa;
  i.fromMemory = fromMemory;
  i.stretch = params;
  i.peakBlend = effectivePeakBlend(params, plan.outCh, opts.peakBlend);
  i.fileOrder = prog.fileOrder;
  i.threads = prog.threads;
}

Status decodeBlock(Reader& reader, const ImageDesc& desc, const DecodeOptions& opts, Budget& budget,
                   bool useThumbnail, Rgb8Image& out, DecodeInfo* info) {
  const PixelBlock& block = useThumbnail ? desc.thumbnail : desc.image;
  if (bytesPerSample(block.sampleFormat) == 0) return Status::Unsupported;
  if (cancelled(budget)) return Status::Canceled;

  PixelSource source;
  if (Status s = openPixelSource(reader, block, opts.blockByteLimit, &budget.bytesRead, source);
      s != Status::Ok)
    return s;
  if (source.tiled) source.tiled->setThreads(std::min(opts.threads, kMaxThreads));
  DecodePlan plan;
  if (Status s = planGeometry(desc, useThumbnail, opts, source, plan); s != Status::Ok) return s;
  Reducer reducer;
  if (Status s = sizeReducer(opts, plan, reducer); s != Status::Ok) return s;
  StatCollector stats;
  PassProgress prog;
  std::optional<WorkerPool> pool;
  if (Status s = runPasses(opts, budget, source, plan, reducer, stats, prog, pool); s != Status::Ok)
    return s;
  StretchParams params;
  bool completed = false;
  if (Status s = resolvePicture(desc, useThumbnail, opts, plan, reducer, stats,
                                pool ? &*pool : nullptr, out, params, completed);
      s != Status::Ok)
    return s;

  if (info)
    report(block, plan, prog, budget, opts, params, plan.src != &reader, completed, useThumbnail,
           *info);
  return prog.exhausted ? Status::TimeBudget : Status::Ok;
}

// The stream is read forward once: the pixel rows are inflated into memory in file order
// when they fit the block limit, and every pass reads them there. Otherwise only the first
// pass reads, as a second would inflate the stream again from its start.
Status decodeGzipped(Reader& reader, const ImageDesc& desc, const DecodeOptions& opts,
                     Budget& budget, Rgb8Image& out, DecodeInfo* info) {
  GzipStreamReader gz(reader, &budget.bytesRead);
  if (Status s = gz.init(); s != Status::Ok) return s;
  ImageDesc inflated = desc;
  inflated.gzipped = false;
  const PixelBlock& b = desc.image;
  uint64_t bytes = 0;
  if (!b.tiles && b.location == Location::Attachment && b.codec == Codec::None &&
      b.expectedBytes(bytes) && bytes <= opts.blockByteLimit && b.position <= gz.size() &&
      bytes <= gz.size() - b.position) {
    std::vector<uint8_t> rows;
    if (!tryResize(rows, bytes)) return Status::ResourceLimit;
    if (!gz.read(b.position, rows.data(), rows.size())) return Status::Truncated;
    MemoryReader memory(rows.data(), rows.size());
    inflated.image.position = 0;
    return decodeThumbnail(memory, inflated, opts, budget, out, info);
  }
  // Tiles read whole are decoded from one forward read of the heap.
  DecodeOptions once = opts;
  if (!b.tiles) once.passLimit = 1;
  return decodeThumbnail(gz, inflated, once, budget, out, info);
}

}  // namespace

Status decodeThumbnail(Reader& reader, const ImageDesc& desc, const DecodeOptions& opts,
                       Budget& budget, Rgb8Image& out, DecodeInfo* info) {
  if (desc.gzipped) return decodeGzipped(reader, desc, opts, budget, out, info);
  if (!isBlockReadable(desc.image)) return Status::Malformed;
  const PixelBlock& t = desc.thumbnail;
  const bool useThumbnail =
      opts.allowThumbnail && desc.hasThumbnail && isBlockReadable(t) &&
      (opts.forceThumbnail || !(t.width < opts.maxSize && t.height < opts.maxSize));
  if (!useThumbnail) return decodeBlock(reader, desc, opts, budget, false, out, info);

  Status s = decodeBlock(reader, desc, opts, budget, true, out, info);
  if (s == Status::Ok || s == Status::TimeBudget || s == Status::Canceled) return s;
  // A thumbnail that cannot be read for any reason gives way to the main image.
  DecodeOptions mainOpts = opts;
  mainOpts.allowThumbnail = false;
  mainOpts.forceThumbnail = false;
  return decodeBlock(reader, desc, mainOpts, budget, false, out, info);
}

}  // namespace sv
