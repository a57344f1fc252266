#include "core/xisf/lmproj.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/image/image_desc.h"
#include "core/open/open_image.h"
#include "tests/support/lmproj_writer.h"
#include "tests/support/xisf_writer.h"

namespace sv {
namespace {

using test::LmProjWriter;

// Distinct bytes per section, so a chosen range can be told apart.
std::vector<uint8_t> sectionBytes(uint8_t tag, size_t n = 8) {
  return std::vector<uint8_t>(n, tag);
}

Status find(const std::vector<uint8_t>& file, LmProjImage& out) {
  MemoryReader r(file.data(), file.size());
  return findLmProjImage(r, out);
}

TEST(LmProj, RecognisesSignature) {
  const std::vector<uint8_t> good = LmProjWriter().image(sectionBytes(1)).bytes();
  MemoryReader r(good.data(), good.size());
  EXPECT_TRUE(isLmProj(r));
  MemoryReader shortReader(good.data(), 7);
  EXPECT_FALSE(isLmProj(shortReader));
  std::vector<uint8_t> other = good;
  other[7] = '2';
  MemoryReader otherReader(other.data(), other.size());
  EXPECT_FALSE(isLmProj(otherReader));
}

TEST(LmProj, ChoosesSectionByRole) {
  struct Case {
    const char* manifest;
    size_t images;
    uint32_t want;
  };
  const Case cases[] = {
      {"role.source=b\nimage.0.id=a\nimage.1.id=b\n", 2, 1},
      {"role.source=\nrole.starless=a\nimage.0.id=b\nimage.1.id=a\n", 2, 1},
      {"role.starless=a\nrole.source=b\nimage.0.id=a\nimage.1.id=b", 2,
       1},  // source before starless
      {"image.0.id=a\nimage.1.id=b\n", 2, 0},
      {"role.source=zzz\nimage.0.id=a\nimage.1.id=b\n", 2, 0},
      {"role.source=b\r\nimage.0.id=a\r\nimage.1.id=b\r\n", 2, 1},
      {"  role.source \t=b\nimage.1.id  =b\n", 3, 1},
      {"role.source= b\nimage.1.id=b\nimage.2.id= b\n", 3, 2},  // the leading blank counts
      {"role.source=b \nimage.1.id=b\nimage.2.id=b \n", 3, 2},  // so does a trailing one
      {"role.source=b\nimage.0.id=a\nimage.0.id=b\nimage.1.id=b\n", 2,
       1},                                                      // first line of a key counts
      {"role.source=b\nimage.2.id=b\nimage.1.id=b\n", 3, 1},    // smallest index
      {"role.source=b\nimage.5.id=b\n", 2, 0},                  // no such section
      {"role.source=b\nimage.01.id=b\nimage.1x.id=b\n", 2, 0},  // not the key of section 1
      {"Role.source=b\nimage.1.id=b\n", 2, 0},
      {"role.source=b\nno equals sign\nimage.1.id=b", 2, 1},
      {"", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manifest);
    LmProjWriter w;
    w.manifest(c.manifest).second(sectionBytes(0xAA, 5)).third(sectionBytes(0xBB, 3));
    for (size_t i = 0; i < c.images; ++i) w.image(sectionBytes(static_cast<uint8_t>(i + 1), 4 + i));
    const std::vector<uint8_t> file = w.bytes();
    LmProjImage out;
    ASSERT_EQ(find(file, out), Status::Ok);
    EXPECT_EQ(out.index, c.want);
    EXPECT_EQ(out.count, c.images);
    EXPECT_EQ(out.offset, w.imageLengthAt(c.want) + 4);
    EXPECT_EQ(out.size, 4 + c.want);
    EXPECT_EQ(file[out.offset], c.want + 1);
  }
}

TEST(LmProj, ManifestValue) {
  const std::string m = "a=1\n  b  = two \r\r\nc\nd==x\ne=\n\ta\t=dup\nf=last";
  struct Case {
    const char* key;
    const char* want;
  };
  const Case cases[] = {{"a", "1"},    {"b", " two "}, {"c", ""}, {"d", "=x"},    {"e", ""},
                        {"f", "last"}, {"A", ""},      {"", ""},  {"missing", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(manifestValue(m, c.key), c.want);
  }
  EXPECT_EQ(manifestValue(m, nullptr), "");
}

TEST(LmProj, SkipSection) {
  std::vector<uint8_t> bytes;
  LmProjWriter::putU32(bytes, 3);
  bytes.insert(bytes.end(), {1, 2, 3});
  LmProjWriter::putU32(bytes, 1);  // claims one byte, none left
  MemoryReader r(bytes.data(), bytes.size());
  uint64_t pos = 0;
  ASSERT_TRUE(skipSection(r, pos));
  EXPECT_EQ(pos, 7u);
  EXPECT_FALSE(skipSection(r, pos));
  EXPECT_EQ(pos, 7u);
  pos = 9;  // the length itself cannot be read
  EXPECT_FALSE(skipSection(r, pos));
  bytes.push_back(9);
  MemoryReader exact(bytes.data(), bytes.size());
  pos = 7;
  ASSERT_TRUE(skipSection(exact, pos));
  EXPECT_EQ(pos, bytes.size());
}

TEST(LmProj, RejectsMalformedContainers) {
  LmProjWriter w;
  w.manifest("role.source=b\nimage.0.id=a\nimage.1.id=b\n")
      .second(sectionBytes(0xAA))
      .third(sectionBytes(0xBB));
  w.image(sectionBytes(1)).image(sectionBytes(2));
  const std::vector<uint8_t> good = w.bytes();
  auto patched = [&](size_t at, uint32_t v) {
    std::vector<uint8_t> f = good;
    LmProjWriter::setU32(f, at, v);
    return f;
  };
  auto cut = [&](size_t len) {
    return std::vector<uint8_t>(good.begin(), good.begin() + static_cast<long>(len));
  };
  std::vector<uint8_t> wrongSig = good;
  wrongSig[0] = 'X';
  struct Case {
    const char* what;
    std::vector<uint8_t> file;
    Status want;
    uint32_t count;  // as left in the result
  };
  const Case cases[] = {
      {"good", good, Status::Ok, 2},
      {"wrong signature", wrongSig, Status::Malformed, 0},
      {"signature only", cut(8), Status::Malformed, 0},
      {"manifest length cut", cut(11), Status::Malformed, 0},
      {"manifest of 4194305 bytes", patched(w.manifestLengthAt(), 4194305), Status::ResourceLimit,
       0},
      {"manifest past the end",
       patched(w.manifestLengthAt(), static_cast<uint32_t>(good.size() - 11)), Status::Malformed,
       0},
      {"second length cut", cut(w.secondLengthAt() + 3), Status::Malformed, 0},
      {"second section past the end", patched(w.secondLengthAt(), 1000), Status::Malformed, 0},
      {"third section past the end", patched(w.thirdLengthAt(), 1000), Status::Malformed, 0},
      {"count cut", cut(w.countAt() + 2), Status::Malformed, 0},
      {"count 0", patched(w.countAt(), 0), Status::Malformed, 0},
      {"count 4097", patched(w.countAt(), 4097), Status::Malformed, 0},
      {"first section past the end", patched(w.imageLengthAt(0), 1000), Status::Malformed, 2},
      {"chosen section past the end", patched(w.imageLengthAt(1), 9), Status::Malformed, 2},
      {"chosen section empty", patched(w.imageLengthAt(1), 0), Status::Malformed, 2},
      {"fewer sections than counted", cut(w.imageLengthAt(1)), Status::Malformed, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // An exact-size copy, so a read past the end trips the address sanitizer.
    auto block = std::make_unique<uint8_t[]>(c.file.size());
    std::copy(c.file.begin(), c.file.end(), block.get());
    MemoryReader r(block.get(), c.file.size());
    LmProjImage out;
    EXPECT_EQ(findLmProjImage(r, out), c.want);
    EXPECT_EQ(out.count, c.count);
    if (c.want != Status::Ok) {
      EXPECT_EQ(out.size, 0u);
      EXPECT_EQ(out.offset, 0u);
    }
  }

  // A count at the limit is taken; the walk stops at the chosen section.
  LmProjImage out;
  EXPECT_EQ(find(patched(w.countAt(), 4096), out), Status::Ok);
  EXPECT_EQ(out.count, 4096u);
  EXPECT_EQ(out.index, 1u);

  // An empty section that is not chosen is fine.
  LmProjWriter e;
  e.manifest("role.source=b\nimage.1.id=b").image({}).image(sectionBytes(7));
  ASSERT_EQ(find(e.bytes(), out), Status::Ok);
  EXPECT_EQ(out.index, 1u);
}

TEST(LmProj, AcceptsManifestOfExactly4MiB) {
  std::string manifest = "role.source=b\nimage.1.id=b\n";
  manifest.resize(4194304, '#');
  LmProjWriter w;
  w.manifest(manifest).image(sectionBytes(1)).image(sectionBytes(2));
  LmProjImage out;
  ASSERT_EQ(find(w.bytes(), out), Status::Ok);
  EXPECT_EQ(out.index, 1u);
}

TEST(LmProjOpenImage, ReadsEmbeddedXisfWithAbsolutePositions) {
  test::XisfWriter xw;
  xw.image(8, 6, 1)
      .sky(3)
      .keyword("OBJECT", "'M 33'")
      .thumbnail(test::XisfImage().geometry(4, 3, 1).format("UInt8").sky());
  const std::vector<uint8_t> xisf = xw.bytes();
  LmProjWriter w;
  w.manifest("role.source=main\nimage.0.id=other\nimage.1.id=main\n")
      .second(sectionBytes(0xAA, 13));
  w.image(sectionBytes(9, 40)).image(xisf).image(sectionBytes(9, 3));
  const std::vector<uint8_t> file = w.bytes();

  MemoryReader r(file.data(), file.size());
  ImageDesc d;
  ASSERT_EQ(openImage(r, d, -1), Status::Ok);
  EXPECT_EQ(d.container, Container::LumoraProject);
  EXPECT_EQ(d.imageCount, 3);
  ASSERT_EQ(d.keywords.size(), 1u);
  EXPECT_EQ(d.image.width, 8u);
  // Positions are in the container: the pixels sit there.
  const size_t base = w.imageLengthAt(1) + 4;
  ImageDesc inner;
  MemoryReader innerReader(xisf.data(), xisf.size());
  ASSERT_EQ(openImage(innerReader, inner, -1), Status::Ok);
  EXPECT_EQ(d.image.position, inner.image.position + base);
  ASSERT_TRUE(d.hasThumbnail);
  EXPECT_EQ(d.thumbnail.position, inner.thumbnail.position + base);
  EXPECT_TRUE(std::equal(xisf.begin() + static_cast<long>(inner.image.position),
                         xisf.begin() + static_cast<long>(inner.image.position + inner.image.size),
                         file.begin() + static_cast<long>(d.image.position)));
}

TEST(LmProjOpenImage, ReportsStatusOfEachStage) {
  struct Case {
    const char* what;
    std::vector<uint8_t> file;
    Status want;
  };
  const Case cases[] = {
      {"not a project", std::vector<uint8_t>{'L', 'M', 'P', 'R', 'O', 'J'}, Status::NotRecognized},
      {"container broken", LmProjWriter().manifest("x").count(0).bytes(), Status::Malformed},
      {"section is not XISF", LmProjWriter().image(sectionBytes(1, 20)).bytes(),
       Status::NotRecognized},
      {"XISF header cut", LmProjWriter().image(test::XisfWriter::preamble(100)).bytes(),
       Status::Truncated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryReader r(c.file.data(), c.file.size());
    ImageDesc d;
    EXPECT_EQ(openImage(r, d, -1), c.want);
  }
}

}  // namespace
}  // namespace sv
