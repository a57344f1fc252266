#include "core/io/block_decompress.h"

#include <gtest/gtest.h>
#include <lz4.h>
#include <lz4hc.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/hostile_files.h"

namespace sv {
namespace {

// A 16-bit sky: a smooth ramp with a little hash noise, so it compresses but not to nothing.
std::vector<uint8_t> skyBytes(size_t samples) {
  std::vector<uint8_t> v(samples * 2);
  uint32_t h = 12345;
  for (size_t i = 0; i < samples; ++i) {
    h = h * 1664525u + 1013904223u;
    uint16_t s = static_cast<uint16_t>(1000 + (i % 700) + ((h >> 24) & 15));
    v[2 * i] = static_cast<uint8_t>(s);
    v[2 * i + 1] = static_cast<uint8_t>(s >> 8);
  }
  return v;
}

// Bytes no codec can shrink.
std::vector<uint8_t> noiseBytes(size_t n) {
  std::vector<uint8_t> v(n);
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<uint8_t>(x >> 32);
  }
  return v;
}

std::vector<uint8_t> zlibOf(const std::vector<uint8_t>& raw) {
  uLongf n = compressBound(raw.size());
  std::vector<uint8_t> out(n);
  EXPECT_EQ(compress2(out.data(), &n, raw.data(), raw.size(), 6), Z_OK);
  out.resize(n);
  return out;
}

std::vector<uint8_t> lz4Of(const std::vector<uint8_t>& raw, bool hc) {
  std::vector<uint8_t> out(static_cast<size_t>(LZ4_compressBound(static_cast<int>(raw.size()))));
  const char* src = reinterpret_cast<const char*>(raw.data());
  char* dst = reinterpret_cast<char*>(out.data());
  int n =
      hc ? LZ4_compress_HC(src, dst, static_cast<int>(raw.size()), static_cast<int>(out.size()), 9)
         : LZ4_compress_default(src, dst, static_cast<int>(raw.size()),
                                static_cast<int>(out.size()));
  EXPECT_GT(n, 0);
  out.resize(static_cast<size_t>(n));
  return out;
}

std::vector<uint8_t> zstdOf(const uint8_t* raw, size_t len) {
  std::vector<uint8_t> out(ZSTD_compressBound(len));
  size_t n = ZSTD_compress(out.data(), out.size(), raw, len, 3);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

// Two frames, each holding half of the bytes.
std::vector<uint8_t> zstdTwoFrames(const std::vector<uint8_t>& raw) {
  const size_t half = raw.size() / 2;
  std::vector<uint8_t> out = zstdOf(raw.data(), half);
  std::vector<uint8_t> second = zstdOf(raw.data() + half, raw.size() - half);
  out.insert(out.end(), second.begin(), second.end());
  return out;
}

std::vector<uint8_t> shuffled(const std::vector<uint8_t>& raw, size_t itemSize) {
  std::vector<uint8_t> out(raw);
  const size_t n = raw.size() / itemSize;
  for (size_t j = 0; j < n; ++j)
    for (size_t i = 0; i < itemSize; ++i) out[i * n + j] = raw[j * itemSize + i];
  return out;
}

BlockCoding blockOf(Codec codec, uint64_t uncompressed) {
  BlockCoding b;
  b.codec = codec;
  b.uncompressedSize = uncompressed;
  return b;
}

// The compressed bytes in a heap block of exactly their size, so over-reads trip ASan.
std::unique_ptr<uint8_t[]> exactCopy(const std::vector<uint8_t>& v) {
  auto p = std::make_unique<uint8_t[]>(v.size());
  std::memcpy(p.get(), v.data(), v.size());
  return p;
}

TEST(BlockDecompress, DecodesEveryCodecExactly) {
  const std::vector<uint8_t> raw = skyBytes(20000);
  struct Case {
    const char* what;
    Codec codec;
    std::vector<uint8_t> packed;
  };
  const Case cases[] = {
      {"zlib", Codec::Zlib, zlibOf(raw)},
      {"lz4", Codec::LZ4, lz4Of(raw, false)},
      {"lz4hc", Codec::LZ4HC, lz4Of(raw, true)},
      {"zstd, two frames", Codec::Zstd, zstdTwoFrames(raw)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_LT(c.packed.size(), raw.size());
    auto in = exactCopy(c.packed);
    std::vector<uint8_t> out;
    ASSERT_EQ(
        decompressBlock(in.get(), c.packed.size(), blockOf(c.codec, raw.size()), out, raw.size()),
        Status::Ok);
    EXPECT_EQ(out, raw);
  }
}

TEST(BlockDecompress, JoinsShuffledSubblocksWithAStoredOne) {
  // Three sub-blocks of a shuffled 4-byte block: compressed, stored (noise), compressed.
  std::vector<uint8_t> raw = skyBytes(3000);
  const std::vector<uint8_t> noise = noiseBytes(4000);
  raw.insert(raw.begin() + 2000, noise.begin(), noise.end());
  raw.resize(raw.size() + 3);  // a partial trailing item stays in place
  raw[raw.size() - 3] = 7;
  raw[raw.size() - 2] = 8;
  raw[raw.size() - 1] = 9;
  const std::vector<uint8_t> mixed = shuffled(raw, 4);
  const size_t cut1 = 2500, cut2 = 6500;

  for (Codec codec : {Codec::Zlib, Codec::LZ4, Codec::Zstd}) {
    SCOPED_TRACE(codecName(codec));
    auto pack = [&](size_t from, size_t to) {
      std::vector<uint8_t> part(mixed.begin() + static_cast<long>(from),
                                mixed.begin() + static_cast<long>(to));
      if (codec == Codec::Zlib) return zlibOf(part);
      if (codec == Codec::LZ4) return lz4Of(part, false);
      return zstdOf(part.data(), part.size());
    };
    std::vector<uint8_t> first = pack(0, cut1);
    std::vector<uint8_t> stored(mixed.begin() + cut1, mixed.begin() + cut2);
    std::vector<uint8_t> last = pack(cut2, mixed.size());
    std::vector<uint8_t> packed = first;
    packed.insert(packed.end(), stored.begin(), stored.end());
    packed.insert(packed.end(), last.begin(), last.end());

    BlockCoding b = blockOf(codec, mixed.size());
    b.byteShuffle = true;
    b.itemSize = 4;
    b.subblocks = {
        {first.size(), cut1}, {stored.size(), stored.size()}, {last.size(), mixed.size() - cut2}};
    auto in = exactCopy(packed);
    std::vector<uint8_t> out;
    ASSERT_EQ(decompressBlock(in.get(), packed.size(), b, out, mixed.size()), Status::Ok);
    EXPECT_EQ(out, raw);
  }
}

TEST(BlockDecompress, RejectsEverySizeMismatch) {
  const std::vector<uint8_t> raw = skyBytes(5000);
  const std::vector<uint8_t> z = zlibOf(raw);
  const std::vector<uint8_t> l = lz4Of(raw, false);
  const std::vector<uint8_t> zs = zstdTwoFrames(raw);
  std::vector<uint8_t> zTrailing = z;
  zTrailing.push_back(0);
  const uint64_t n = raw.size();
  const uint64_t half = z.size() / 2;

  struct Case {
    const char* what;
    const std::vector<uint8_t>* bytes;
    Codec codec;
    uint64_t uncompressed;
    std::vector<Subblock> subblocks;
    Status want;
  };
  const Case cases[] = {
      {"zlib block declared one byte longer", &z, Codec::Zlib, n + 1, {}, Status::Malformed},
      {"zlib block declared one byte shorter", &z, Codec::Zlib, n - 1, {}, Status::Malformed},
      {"zlib stream followed by a stray byte", &zTrailing, Codec::Zlib, n, {}, Status::Malformed},
      {"lz4 block declared longer", &l, Codec::LZ4, n + 1, {}, Status::Malformed},
      {"lz4 block declared shorter", &l, Codec::LZ4, n - 1, {}, Status::Malformed},
      {"zstd frames declared longer", &zs, Codec::Zstd, n + 1, {}, Status::Malformed},
      {"zstd frames declared shorter", &zs, Codec::Zstd, n - 1, {}, Status::Malformed},
      {"sub-blocks one byte short of the input",
       &z,
       Codec::Zlib,
       n,
       {{z.size() - 1, n}},
       Status::Malformed},
      {"sub-blocks one byte past the input",
       &z,
       Codec::Zlib,
       n,
       {{z.size() + 1, n}},
       Status::Malformed},
      {"sub-block sizes short of the block",
       &z,
       Codec::Zlib,
       n,
       {{z.size(), n - 1}},
       Status::Malformed},
      {"zero compressed size", &z, Codec::Zlib, n, {{0, 1}, {z.size(), n - 1}}, Status::Malformed},
      {"zero uncompressed size", &z, Codec::Zlib, n, {{z.size(), n}, {0, 0}}, Status::Malformed},
      {"compressed sizes overflow",
       &z,
       Codec::Zlib,
       n,
       {{UINT64_MAX, 1}, {z.size() + 1, n - 1}},
       Status::Malformed},
      {"uncompressed sizes overflow",
       &z,
       Codec::Zlib,
       n,
       {{half, UINT64_MAX}, {z.size() - half, n + 1}},
       Status::Malformed},
      {"stream split where the codec cannot resume",
       &z,
       Codec::Zlib,
       n,
       {{half, n / 2}, {z.size() - half, n - n / 2}},
       Status::Malformed},
      {"no codec", &z, Codec::None, n, {}, Status::Unsupported},
      {"block of zero size", &z, Codec::Zlib, 0, {}, Status::Malformed},
      {"above the block limit", &z, Codec::Zlib, n + 1000000, {}, Status::ResourceLimit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto in = exactCopy(*c.bytes);
    BlockCoding b = blockOf(c.codec, c.uncompressed);
    b.subblocks = c.subblocks;
    std::vector<uint8_t> out;
    EXPECT_EQ(decompressBlock(in.get(), c.bytes->size(), b, out, n + 1), c.want);
  }

  std::vector<uint8_t> out;
  EXPECT_EQ(decompressBlock(nullptr, z.size(), blockOf(Codec::Zlib, n), out, n), Status::Malformed);
  EXPECT_EQ(decompressBlock(z.data(), 0, blockOf(Codec::Zlib, n), out, n), Status::Malformed);
  // The limit is inclusive.
  EXPECT_EQ(decompressBlock(z.data(), z.size(), blockOf(Codec::Zlib, n), out, n), Status::Ok);
  EXPECT_EQ(decompressBlock(z.data(), z.size(), blockOf(Codec::Zlib, n), out, n - 1),
            Status::ResourceLimit);
}

TEST(BlockDecompress, OneSubblockNeverWritesPastItsOutput) {
  // Each stream decodes to more than the room given; the room is an exact heap block.
  const std::vector<uint8_t> raw = skyBytes(4000);
  struct Case {
    Codec codec;
    std::vector<uint8_t> packed;
  };
  const Case cases[] = {{Codec::Zlib, zlibOf(raw)},
                        {Codec::LZ4, lz4Of(raw, false)},
                        {Codec::LZ4HC, lz4Of(raw, true)},
                        {Codec::Zstd, zstdTwoFrames(raw)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(codecName(c.codec));
    auto in = exactCopy(c.packed);
    for (size_t room : {raw.size() - 1, raw.size() / 2 + 1, size_t{1}}) {
      auto dst = std::make_unique<uint8_t[]>(room);
      EXPECT_FALSE(decompressOne(c.codec, in.get(), c.packed.size(), dst.get(), room));
    }
    // A cut stream fails as well.
    EXPECT_FALSE(decompressOne(c.codec, in.get(), c.packed.size() - 3,
                               std::make_unique<uint8_t[]>(raw.size()).get(), raw.size()));
  }
  uint8_t dst[4];
  const uint8_t src[4] = {1, 2, 3, 4};
  EXPECT_FALSE(decompressOne(Codec::None, src, 4, dst, 4));
  EXPECT_FALSE(decompressOne(static_cast<Codec>(9), src, 4, dst, 4));
}

// A zstd frame that does not state its content size (written as a stream).
std::vector<uint8_t> zstdUnsized(const std::vector<uint8_t>& raw) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  std::vector<uint8_t> out(ZSTD_compressBound(raw.size()) + 64);
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
  ZSTD_inBuffer in = {raw.data(), raw.size(), 0};
  ZSTD_outBuffer o = {out.data(), out.size(), 0};
  size_t left = 0;
  do left = ZSTD_compressStream2(c, &o, &in, ZSTD_e_end);
  while (!ZSTD_isError(left) && left > 0);
  ZSTD_freeCCtx(c);
  EXPECT_EQ(left, 0u);
  out.resize(o.pos);
  return out;
}

// The best ratio each codec reaches: a long run of zeros at the strongest level.
std::vector<uint8_t> zlibBest(const std::vector<uint8_t>& raw) {
  uLongf n = compressBound(raw.size());
  std::vector<uint8_t> out(n);
  EXPECT_EQ(compress2(out.data(), &n, raw.data(), raw.size(), 9), Z_OK);
  out.resize(n);
  return out;
}

TEST(BlockDecompress, ClaimBeyondWhatTheCodecCanReachIsRefusedBeforeAllocating) {
  // 1 MiB of zeros: each stream is at (or near) its codec's best ratio.
  const std::vector<uint8_t> zeros(1 << 20);
  const std::vector<uint8_t> z = zlibBest(zeros), l = lz4Of(zeros, false), lh = lz4Of(zeros, true);
  const std::vector<uint8_t> zs = zstdOf(zeros.data(), zeros.size()), open = zstdUnsized(zeros);
  ASSERT_GT(zeros.size(), 1000 * z.size());  // zlib near its 1032:1
  ASSERT_GT(zeros.size(), 250 * l.size());   // LZ4 near its 255:1
  struct Case {
    const char* attack;
    const std::vector<uint8_t>* bytes;
    Codec codec;
    uint64_t claim;
  };
  const uint64_t square = 14000ull * 14000 * 2;  // a 14000 x 14000 UInt16 block
  const Case cases[] = {
      {"zlib claiming a 14000 square", &z, Codec::Zlib, square},
      {"zlib one byte past 1032:1", &z, Codec::Zlib, z.size() * 1032 + 65},
      {"lz4 claiming a 14000 square", &l, Codec::LZ4, square},
      {"lz4 one byte past 255:1", &l, Codec::LZ4, l.size() * 255 + 65},
      {"lz4hc one byte past 255:1", &lh, Codec::LZ4HC, lh.size() * 255 + 65},
      {"zstd frame stating 1 MiB claiming a 14000 square", &zs, Codec::Zstd, square},
      {"zstd frame stating 1 MiB claiming one byte more", &zs, Codec::Zstd, zeros.size() + 1},
      {"zstd frame stating 1 MiB claiming one byte less", &zs, Codec::Zstd, zeros.size() - 1},
      {"unsized zstd frame claiming more than its blocks hold", &open, Codec::Zstd,
       (open.size() / 4 + 2) * 131072},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attack);
    auto in = exactCopy(*c.bytes);
    BlockCoding b = blockOf(c.codec, c.claim);
    EXPECT_FALSE(codecCanProduce(c.codec, in.get(), c.bytes->size(), c.claim));
    ByteBuffer out;
    EXPECT_EQ(decompressBlock(in.get(), c.bytes->size(), b, out, square), Status::Malformed);
    EXPECT_EQ(out.capacity(), 0u);  // nothing was allocated
    // The same claim split into two sub-blocks is judged sub-block by sub-block.
    const uint64_t half = c.bytes->size() / 2;
    b.subblocks = {{half, c.claim - 1}, {c.bytes->size() - half, 1}};
    std::vector<uint8_t> plain;
    EXPECT_EQ(decompressBlock(in.get(), c.bytes->size(), b, plain, square), Status::Malformed);
    EXPECT_EQ(plain.capacity(), 0u);
  }
  // Real streams at their codec's best ratio still decode, in either kind of buffer.
  for (const Case& c :
       {Case{"zlib", &z, Codec::Zlib, zeros.size()}, Case{"lz4", &l, Codec::LZ4, zeros.size()},
        Case{"lz4hc", &lh, Codec::LZ4HC, zeros.size()},
        Case{"zstd", &zs, Codec::Zstd, zeros.size()},
        Case{"unsized zstd", &open, Codec::Zstd, zeros.size()}}) {
    SCOPED_TRACE(c.attack);
    auto in = exactCopy(*c.bytes);
    ByteBuffer out;
    ASSERT_EQ(decompressBlock(in.get(), c.bytes->size(), blockOf(c.codec, c.claim), out, c.claim),
              Status::Ok);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), zeros.begin(), zeros.end()));
    std::vector<uint8_t> plain(7, 1);  // old contents do not survive
    ASSERT_EQ(decompressBlock(in.get(), c.bytes->size(), blockOf(c.codec, c.claim), plain, c.claim),
              Status::Ok);
    EXPECT_EQ(plain, zeros);
  }
}

// Pages of [p, p + n) the process holds in memory.
size_t residentPages(const uint8_t* p, size_t n) {
  const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const auto from = reinterpret_cast<uintptr_t>(p) / page * page;
  const size_t count = (reinterpret_cast<uintptr_t>(p) + n - from + page - 1) / page;
  std::vector<unsigned char> in(count);
  if (mincore(reinterpret_cast<void*>(from), count * page, in.data()) != 0) return SIZE_MAX;
  size_t resident = 0;
  for (unsigned char v : in) resident += v & 1;
  return resident;
}

TEST(BlockDecompress, StreamEndingEarlyTouchesOnlyWhatItProduced) {
  // Each stream's claim is plausible for its length, but its data end after 1 MiB.
  const uint64_t claim = 64ull << 20;
  const size_t mib = 1 << 20;
  const std::vector<uint8_t> z = test::hostile::endsEarly("zlib", claim, claim / 1000);
  const std::vector<uint8_t> l = test::hostile::endsEarly("lz4", claim, claim / 250);
  const std::vector<uint8_t> f = test::hostile::endsEarly("zstd", claim, 0);

  struct Case {
    const char* attack;
    const std::vector<uint8_t>* bytes;
    Codec codec;
  };
  for (const Case& k : {Case{"zlib", &z, Codec::Zlib}, Case{"lz4", &l, Codec::LZ4},
                        Case{"zstd", &f, Codec::Zstd}}) {
    SCOPED_TRACE(k.attack);
    ASSERT_FALSE(k.bytes->empty());
    ASSERT_TRUE(codecCanProduce(k.codec, k.bytes->data(), k.bytes->size(), claim));
    ByteBuffer out;
    ASSERT_EQ(
        decompressBlock(k.bytes->data(), k.bytes->size(), blockOf(k.codec, claim), out, claim),
        Status::Malformed);
    ASSERT_GE(out.capacity(), claim);
    // What was produced, plus a little for the allocator's own pages and huge-page rounding.
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    EXPECT_LE(residentPages(out.data(), claim), (mib + (4u << 20)) / page);
  }
}

TEST(BlockDecompress, UnshuffleKeepsThePartialItem) {
  std::vector<uint8_t> bytes = {0, 4, 1, 5, 2, 6, 3, 7, 98, 99};
  unshuffle(bytes, 4);
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 98, 99}));

  const std::vector<uint8_t> small = {1, 2, 3};
  for (size_t itemSize : {size_t{0}, size_t{1}, size_t{4}}) {
    SCOPED_TRACE(itemSize);
    std::vector<uint8_t> same = small;
    unshuffle(same, itemSize);
    EXPECT_EQ(same, small);
  }
  std::vector<uint8_t> empty;
  unshuffle(empty, 2);
  EXPECT_TRUE(empty.empty());
}

}  // namespace
}  // namespace sv
