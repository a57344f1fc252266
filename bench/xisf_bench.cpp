// Header reading costs: the XML pull parser over a large XISF header, the whole header
// read with keywords, properties and header-carried pixels, and the project locator
// over a manifest at its size limit.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/image/image_desc.h"
#include "core/io/xml_pull.h"
#include "core/xisf/lmproj.h"
#include "core/xisf/xisf.h"
#include "tests/support/lmproj_writer.h"
#include "tests/support/xisf_writer.h"

namespace {

using sv::test::XisfImage;
using sv::test::XisfWriter;

// 512 keywords and 512 properties, half of them as element content.
std::vector<uint8_t> busyHeaderFile() {
  XisfWriter w;
  XisfImage& img = w.image(64, 64).sky();
  for (int i = 0; i < 512; ++i) {
    img.keyword("KEY" + std::to_string(i), "'value &amp; " + std::to_string(i) + "'",
                "a comment of some length");
    img.property("Group:Item" + std::to_string(i), "String", "text " + std::to_string(i),
                 i % 2 == 0);
  }
  return w.bytes();
}

// Times the whole header read over file. wantDataBytes, when not negative, is how many
// header-carried pixel bytes every read must gather.
void timeReadXisfHeader(benchmark::State& state, const std::vector<uint8_t>& file,
                        int64_t wantDataBytes = -1) {
  for (auto _ : state) {
    sv::MemoryReader r(file.data(), file.size());
    sv::ImageDesc d;
    benchmark::DoNotOptimize(sv::readXisfHeader(r, d, -1));
    if (wantDataBytes >= 0 && d.image.data.size() != static_cast<uint64_t>(wantDataBytes))
      state.SkipWithError("bytes lost");
  }
}

// Times the project locator over file; an error when it settles on another section than want.
void timeFindProjectImage(benchmark::State& state, const std::vector<uint8_t>& file,
                          uint32_t want) {
  for (auto _ : state) {
    sv::MemoryReader r(file.data(), file.size());
    sv::LmProjImage out;
    benchmark::DoNotOptimize(sv::findLmProjImage(r, out));
    if (out.index != want) state.SkipWithError("wrong section");
  }
}

void BM_XmlPullHeader(benchmark::State& state) {
  const std::vector<uint8_t> file = busyHeaderFile();
  const auto* begin = reinterpret_cast<const char*>(file.data()) + 16;
  const auto* end = reinterpret_cast<const char*>(file.data()) + file.size();
  for (auto _ : state) {
    sv::XmlPull x(begin, end);
    int events = 0;
    while (x.next() != sv::XmlEvent::EndDocument && x.event != sv::XmlEvent::Error) ++events;
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (end - begin));
}
BENCHMARK(BM_XmlPullHeader);

void BM_ReadXisfHeader(benchmark::State& state) {
  const std::vector<uint8_t> file = busyHeaderFile();
  timeReadXisfHeader(state, file);
}
BENCHMARK(BM_ReadXisfHeader)->Unit(benchmark::kMicrosecond);

// An image of 1 MiB carried in the header as base64 text.
void BM_ReadXisfHeaderEmbeddedPixels(benchmark::State& state) {
  XisfWriter w;
  w.image(1024, 512).sky().embedded();
  const std::vector<uint8_t> file = w.bytes();
  timeReadXisfHeader(state, file);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(file.size()));
}
BENCHMARK(BM_ReadXisfHeaderEmbeddedPixels)->Unit(benchmark::kMillisecond);

// Embedded base64 text cut by comments into 1.5 million four-digit runs, near the 16 MiB
// header limit: gathering the bytes must stay linear in the header length.
void BM_ReadXisfHeaderFragmentedData(benchmark::State& state) {
  std::string xml =
      "<xisf><Image geometry=\"1:1:1\" sampleFormat=\"UInt8\" location=\"embedded\">"
      "<Data encoding=\"base64\">";
  for (int i = 0; i < 1500000; ++i) xml += "AAAA<!---->";
  xml += "</Data></Image></xisf>";
  std::vector<uint8_t> file = XisfWriter::preamble(xml.size());
  file.insert(file.end(), xml.begin(), xml.end());
  timeReadXisfHeader(state, file, 4500000);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(file.size()));
}
BENCHMARK(BM_ReadXisfHeaderFragmentedData)->Unit(benchmark::kMillisecond);

// A 4 MiB manifest naming 4096 sections, the wanted one last: one pass over the
// manifest, not one per section.
void BM_FindProjectImage(benchmark::State& state) {
  std::string manifest = "role.source=wanted\n";
  for (int i = 0; i < 4096; ++i)
    manifest += "image." + std::to_string(i) + ".id=" + (i == 4095 ? "wanted" : "other") + "\n";
  manifest.resize(4194304, '#');
  sv::test::LmProjWriter w;
  w.manifest(manifest);
  for (int i = 0; i < 4096; ++i) w.image({1});
  const std::vector<uint8_t> file = w.bytes();
  timeFindProjectImage(state, file, 4095);
}
BENCHMARK(BM_FindProjectImage)->Unit(benchmark::kMillisecond);

// A 4 MiB manifest of two million lines without '=' before the one that counts.
void BM_FindProjectImageHostileManifest(benchmark::State& state) {
  std::string manifest(4194304 - 40, '\n');
  manifest += "role.source=b\nimage.1.id=b\n";
  sv::test::LmProjWriter w;
  w.manifest(manifest).image({1}).image({2});
  const std::vector<uint8_t> file = w.bytes();
  timeFindProjectImage(state, file, 1);
}
BENCHMARK(BM_FindProjectImageHostileManifest)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
