// Reading and listing the largest sequences and icon files the readers accept: the
// preview reads them on every request, so their cost bounds its response time.
#include <benchmark/benchmark.h>

#include <string>

#include "core/io/reader.h"
#include "core/listings/seq.h"
#include "core/listings/xpsm.h"

namespace {

// A registered version-4 sequence with statistics, as Siril writes it.
std::string sirilSequence(int frames) {
  std::string text =
      "#Siril sequence file. Contains list of files (images), selection, and registration data\n";
  text += "S 'light_' 1 " + std::to_string(frames) + " " + std::to_string(frames) +
          " 5 0 4 0 0 0\nL 1\n";
  for (int i = 0; i < frames; ++i) text += "I " + std::to_string(i + 1) + (i % 7 ? " 1\n" : " 0\n");
  for (int i = 0; i < frames; ++i)
    text += "R0 " + std::to_string(2.0 + (i % 13) * 0.1) + " 2.31 0.91 0.8 0.0123 " +
            std::to_string(500 + i % 300) + " H 1 0 0 0 1 0 0 0 1\n";
  for (int i = 0; i < frames; ++i)
    text += "M0-" + std::to_string(i) +
            " 76800 76800 1084.62 1000.81 753.278 -999999 8.64235 -999999 1000 12.2415 942 20671 "
            "65535 13.6043\n";
  return text;
}

// Many process instances with parameters and a table each, up to about `bytes`.
std::string iconSet(size_t bytes) {
  std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!--\nPixInsight Core 1.9.3 (x64)\n-->\n"
      "<xpsm version=\"1.0\" xmlns=\"http://www.pixinsight.com/xpsm\">\n";
  for (int i = 0; text.size() < bytes; ++i) {
    text += "   <instance class=\"CurvesTransformation\" version=\"256\" id=\"C" +
            std::to_string(i) + "_instance\">\n";
    for (int p = 0; p < 20; ++p)
      text += "      <parameter id=\"param" + std::to_string(p) + "\" value=\"0.50000\"/>\n";
    text += "      <table id=\"K\" rows=\"3\">\n";
    for (int r = 0; r < 3; ++r)
      text += "         <tr><td id=\"x\" value=\"0.5\"/><td id=\"y\" value=\"0.5\"/></tr>\n";
    text += "      </table>\n   </instance>\n";
    text += "   <icon id=\"C" + std::to_string(i) + "\" instance=\"C" + std::to_string(i) +
            "_instance\"/>\n";
  }
  return text + "</xpsm>\n";
}

void BM_ReadSirilSeq(benchmark::State& state) {
  const std::string text = sirilSequence(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    sv::MemoryReader r(text.data(), text.size());
    sv::SeqDoc doc;
    if (sv::readSirilSeq(r, doc) != sv::Status::Ok) state.SkipWithError("sequence not read");
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
// 55000 fully described frames come close to the 16 MiB file limit.
BENCHMARK(BM_ReadSirilSeq)->Arg(1000)->Arg(55000)->Unit(benchmark::kMillisecond);

void BM_FormatSeqListing(benchmark::State& state) {
  const std::string text = sirilSequence(static_cast<int>(state.range(0)));
  sv::MemoryReader r(text.data(), text.size());
  sv::SeqDoc doc;
  if (sv::readSirilSeq(r, doc) != sv::Status::Ok) state.SkipWithError("sequence not read");
  for (auto _ : state) benchmark::DoNotOptimize(sv::formatSeqListing(doc));
}
BENCHMARK(BM_FormatSeqListing)->Arg(55000)->Unit(benchmark::kMillisecond);

void BM_ReadXpsm(benchmark::State& state) {
  const std::string text = iconSet(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    sv::MemoryReader r(text.data(), text.size());
    sv::XpsmDoc doc;
    if (sv::readXpsm(r, doc) != sv::Status::Ok) state.SkipWithError("icon set not read");
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadXpsm)->Arg(70000)->Arg(16000000)->Unit(benchmark::kMillisecond);

void BM_FormatXpsmListing(benchmark::State& state) {
  const std::string text = iconSet(16000000);
  sv::MemoryReader r(text.data(), text.size());
  sv::XpsmDoc doc;
  if (sv::readXpsm(r, doc) != sv::Status::Ok) state.SkipWithError("icon set not read");
  for (auto _ : state) benchmark::DoNotOptimize(sv::formatXpsmListing(doc));
}
BENCHMARK(BM_FormatXpsmListing)->Unit(benchmark::kMillisecond);

// A 70 KB file whose listing once grew to hundreds of megabytes.
void BM_FormatXpsmListingLongId(benchmark::State& state) {
  const std::string text = "<xpsm><instance class=\"P\" id=\"p\"><parameter id=\"" +
                           std::string(60000, 'k') + "\">x" + std::string(3990, '\n') +
                           "x</parameter></instance></xpsm>";
  sv::MemoryReader r(text.data(), text.size());
  sv::XpsmDoc doc;
  if (sv::readXpsm(r, doc) != sv::Status::Ok) state.SkipWithError("icon set not read");
  size_t bytes = 0;
  for (auto _ : state) {
    std::string listing = sv::formatXpsmListing(doc);
    bytes = listing.size();
    benchmark::DoNotOptimize(listing);
  }
  state.counters["listingBytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_FormatXpsmListingLongId)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
