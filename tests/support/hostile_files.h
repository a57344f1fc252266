// Crafted hostile files: declared sizes far beyond the bytes present, files as large as
// they claim (sparse), decompression bombs, claims no codec can reach, streams that end
// early, headers at their caps. Written by the worst-case measurement and read by the
// tests that run the thumbnailer over them.
#pragma once

#include <lz4.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/fits_writer.h"
#include "tests/support/lmproj_writer.h"
#include "tests/support/ser_writer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tiled_fits_writer.h"
#include "tests/support/xisf_writer.h"

namespace sv::test::hostile {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using sv::test::SerWriter;

constexpr uint64_t kBlockLimit = 402653184;  // the thumbnail path's block limit

inline bool writeFile(const fs::path& p, const Bytes& head, uint64_t totalSize = 0) {
  bool ok = sv::test::writeFile(p.string(), head);
  // The rest is a hole: the file is as long as it claims without using the disk.
  if (ok && totalSize > head.size()) ok = truncate(p.c_str(), static_cast<off_t>(totalSize)) == 0;
  if (!ok) fprintf(stderr, "cannot write %s\n", p.c_str());
  return ok;
}

// A compressed run of `n` equal bytes (or of noise, which does not shrink), made a chunk
// at a time so the maker stays small.
inline Bytes zeroBomb(const char* codec, uint64_t n, uint8_t fill = 0, bool noise = false) {
  Bytes out;
  const size_t chunk = 1 << 20;
  Bytes zeros(chunk, fill);
  uint32_t state = 1;
  auto refill = [&] {
    if (!noise) return;
    for (uint8_t& b : zeros)
      state = state * 1664525u + 1013904223u, b = static_cast<uint8_t>(state >> 24);
  };
  if (strcmp(codec, "zstd") == 0) {
    ZSTD_CCtx* c = ZSTD_createCCtx();
    ZSTD_CCtx_setPledgedSrcSize(c, n);
    ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 1);
    Bytes buf(ZSTD_CStreamOutSize());
    for (uint64_t done = 0; done < n;) {
      size_t len = static_cast<size_t>(std::min<uint64_t>(chunk, n - done));
      done += len;
      refill();
      ZSTD_inBuffer in = {zeros.data(), len, 0};
      ZSTD_EndDirective mode = done == n ? ZSTD_e_end : ZSTD_e_continue;
      for (;;) {
        ZSTD_outBuffer o = {buf.data(), buf.size(), 0};
        size_t left = ZSTD_compressStream2(c, &o, &in, mode);
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(o.pos));
        if (ZSTD_isError(left)) break;
        if (mode == ZSTD_e_end ? left == 0 : in.pos == in.size) break;
      }
    }
    ZSTD_freeCCtx(c);
  } else {
    z_stream z{};
    deflateInit(&z, 9);
    Bytes buf(1 << 16);
    for (uint64_t done = 0; done < n;) {
      size_t len = static_cast<size_t>(std::min<uint64_t>(chunk, n - done));
      done += len;
      z.next_in = zeros.data();
      z.avail_in = static_cast<uInt>(len);
      int flush = done == n ? Z_FINISH : Z_NO_FLUSH;
      do {
        z.next_out = buf.data();
        z.avail_out = static_cast<uInt>(buf.size());
        deflate(&z, flush);
        out.insert(out.end(), buf.begin(), buf.end() - z.avail_out);
      } while (z.avail_out == 0);
    }
    deflateEnd(&z);
  }
  return out;
}

// A stream whose claim of `claim` bytes is plausible for its length but whose data end
// after 1 MiB of zeros. zlib: a sync flush, then 0xFF (a final block of the reserved type);
// LZ4: literal-length bytes that never end; both padded with 0xFF to `size`. zstd: a frame
// stating the whole claim, then a last compressed block of 16 bytes that do not decode.
// Empty when the codec refused to make it.
inline Bytes endsEarly(const char* codec, uint64_t claim, size_t size) {
  const Bytes mib(1 << 20);
  Bytes out;
  if (strcmp(codec, "zlib") == 0) {
    out.resize(compressBound(mib.size()) + 64);
    z_stream z{};
    if (deflateInit(&z, 9) != Z_OK) return {};
    z.next_in = const_cast<Bytef*>(mib.data());
    z.avail_in = static_cast<uInt>(mib.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const bool flushed = deflate(&z, Z_SYNC_FLUSH) == Z_OK;
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    if (!flushed) return {};
    out.resize(size, 0xFF);
  } else if (strcmp(codec, "lz4") == 0) {
    out = sv::test::compressChunk("lz4", mib.data(), mib.size());
    if (out.empty()) return {};
    out.resize(size, 0xFF);
  } else {
    ZSTD_CCtx* c = ZSTD_createCCtx();
    ZSTD_CCtx_setPledgedSrcSize(c, claim);
    out.resize(ZSTD_compressBound(mib.size()) + 64);
    ZSTD_inBuffer in = {mib.data(), mib.size(), 0};
    ZSTD_outBuffer o = {out.data(), out.size(), 0};
    size_t left = 0;
    do left = ZSTD_compressStream2(c, &o, &in, ZSTD_e_flush);
    while (!ZSTD_isError(left) && left > 0);
    ZSTD_freeCCtx(c);
    if (left != 0) return {};
    out.resize(o.pos);
    out.insert(out.end(), {(16 << 3) | (2 << 1) | 1, 0x00, 0x00});
    out.resize(out.size() + 16, 0xFF);
  }
  return out;
}

// An XISF file of one image whose block is given as stored (attachment after the header).
inline Bytes xisfWithBlock(const std::string& imageAttrs, const Bytes& block) {
  auto xml = [&](uint64_t at) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><xisf version=\"1.0\"><Image " + imageAttrs +
           " location=\"attachment:" + std::to_string(at) + ":" + std::to_string(block.size()) +
           "\"/></xisf>";
  };
  // Whole 4 KiB pages of header with room to spare, so the position's digits cannot move it.
  const size_t headerLen = (xml(0).size() + 64) / 4096 * 4096 + 4096;
  return sv::test::rawXisf(xml(16 + headerLen), block, headerLen);
}

inline void makeHostileFiles(const fs::path& dir) {
  fs::create_directories(dir);
  // Declared geometry far beyond the bytes present.
  {
    FitsWriter f;
    f.primary(16, {100000, 100000}).end();
    writeFile(dir / "fits_100k_square_in_one_block.fits", f.bytes());
    writeFile(dir / "xisf_100k_square_in_4k.xisf",
              xisfWithBlock("geometry=\"100000:100000:1\" sampleFormat=\"UInt16\"", Bytes(1024)));
    Bytes tiny = sv::test::compressChunk("zstd", Bytes(64).data(), 64);
    writeFile(
        dir / "xisf_zstd_claims_20g.xisf",
        xisfWithBlock(
            "geometry=\"100000:100000:1\" sampleFormat=\"UInt16\" compression=\"zstd:20000000000\"",
            tiny));
  }
  // Files as large as they claim, made sparse.
  {
    FitsWriter f;
    f.primary(16, {100000, 100000}).card("BZERO", 32768).end();
    writeFile(dir / "fits_100k_square_sparse.fits", f.bytes(), 2880 + 20000000000ull);
    FitsWriter b;
    b.primary(16, {100000, 100000}).str("BAYERPAT", "RGGB").end();
    writeFile(dir / "fits_100k_square_bayer_sparse.fits", b.bytes(), 2880 + 20000000000ull);
    FitsWriter c;
    c.primary(-64, {100000, 100000, 3}).end();
    writeFile(dir / "fits_100k_rgb_f64_cube_sparse.fits", c.bytes(), 2880 + 240000000000ull);
    Bytes x = sv::test::rawXisf(
        "<?xml version=\"1.0\"?><xisf version=\"1.0\"><Image geometry=\"100000:100000:16\" "
        "sampleFormat=\"Float64\" colorSpace=\"RGB\" "
        "location=\"attachment:4112:1280000000000\"/></xisf>");
    writeFile(dir / "xisf_100k_16ch_f64_sparse.xisf", x, 4112 + 1280000000000ull);
    Bytes n = sv::test::rawXisf(
        "<?xml version=\"1.0\"?><xisf version=\"1.0\"><Image geometry=\"100000:100000:3\" "
        "sampleFormat=\"Float32\" colorSpace=\"RGB\" pixelStorage=\"Normal\" "
        "location=\"attachment:4112:120000000000\"/></xisf>");
    writeFile(dir / "xisf_100k_rgb_normal_sparse.xisf", n, 4112 + 120000000000ull);
    Bytes wide = sv::test::rawXisf(
        "<?xml version=\"1.0\"?><xisf version=\"1.0\"><Image geometry=\"100000:2:16\" "
        "sampleFormat=\"Float64\" location=\"attachment:4112:25600000\"/></xisf>");
    writeFile(dir / "xisf_wide_2_rows_sparse.xisf", wide, 4112 + 25600000ull);
    Bytes tall = sv::test::rawXisf(
        "<?xml version=\"1.0\"?><xisf version=\"1.0\"><Image geometry=\"1:100000:1\" "
        "sampleFormat=\"UInt8\" location=\"attachment:4112:100000\"/></xisf>");
    writeFile(dir / "xisf_tall_1_column_sparse.xisf", tall, 4112 + 100000ull);
  }
  // Declared sizes no codec can reach from the bytes given: 1 MiB of zeros (zlib inline,
  // LZ4 and a zstd frame that states 1 MiB) claiming a 14000 x 14000 or 10000 x 10000 block.
  {
    const Bytes mib(1 << 20);
    const Bytes zl = sv::test::compressChunk("zlib", mib.data(), mib.size());
    const Bytes l4 = sv::test::compressChunk("lz4", mib.data(), mib.size());
    const Bytes zs = sv::test::compressChunk("zstd", mib.data(), mib.size());
    for (uint64_t side : {14000u, 10000u}) {
      const std::string n = std::to_string(side), bytes = std::to_string(side * side * 2);
      const std::string geom = "geometry=\"" + n + ":" + n + ":1\" sampleFormat=\"UInt16\"";
      const std::string xml = "<?xml version=\"1.0\"?><xisf version=\"1.0\"><Image " + geom +
                              " compression=\"zlib:" + bytes + "\" location=\"inline:base64\">" +
                              sv::test::base64Text(zl) + "</Image></xisf>";
      writeFile(dir / ("claim_zlib_inline_1m_as_" + n + "_square.xisf"),
                sv::test::rawXisf(xml, {}, xml.size()));
      writeFile(dir / ("claim_lz4_1m_as_" + n + "_square.xisf"),
                xisfWithBlock(geom + " compression=\"lz4:" + bytes + "\"", l4));
      writeFile(dir / ("claim_zstd_frame_1m_as_" + n + "_square.xisf"),
                xisfWithBlock(geom + " compression=\"zstd:" + bytes + "\"", zs));
    }
  }
  // Streams whose claim is plausible for their length but whose data end after 1 MiB:
  // they may cost what they produced, not what they claimed.
  {
    const uint64_t side = 16384, rows = kBlockLimit / (side * 2);
    const std::string geom = "geometry=\"" + std::to_string(side) + ":" + std::to_string(rows) +
                             ":1\" sampleFormat=\"UInt16\"";
    const std::string limit = std::to_string(kBlockLimit);
    writeFile(dir / "ends_early_zlib_claims_384m.xisf",
              xisfWithBlock(geom + " compression=\"zlib:" + limit + "\"",
                            endsEarly("zlib", kBlockLimit, kBlockLimit / 1024)));
    writeFile(dir / "ends_early_lz4_claims_384m.xisf",
              xisfWithBlock(geom + " compression=\"lz4:" + limit + "\"",
                            endsEarly("lz4", kBlockLimit, kBlockLimit / 250)));
    writeFile(dir / "ends_early_zstd_frame_claims_384m.xisf",
              xisfWithBlock(geom + " compression=\"zstd:" + limit + "\"",
                            endsEarly("zstd", kBlockLimit, 0)));
  }
  // Decompression bombs at the block limit, and one byte beyond it.
  {
    const uint64_t side = 16384, rows = kBlockLimit / (side * 2);  // 16384 x 12288 UInt16
    Bytes z = zeroBomb("zstd", kBlockLimit);
    std::string geom = "geometry=\"" + std::to_string(side) + ":" + std::to_string(rows) +
                       ":1\" sampleFormat=\"UInt16\"";
    writeFile(dir / "bomb_zstd_384m.xisf",
              xisfWithBlock(geom + " compression=\"zstd:" + std::to_string(kBlockLimit) + "\"", z));
    writeFile(
        dir / "bomb_zstd_sh_384m.xisf",
        xisfWithBlock(geom + " compression=\"zstd+sh:" + std::to_string(kBlockLimit) + ":2\"", z));
    Bytes zl = zeroBomb("zlib", kBlockLimit);
    writeFile(
        dir / "bomb_zlib_384m.xisf",
        xisfWithBlock(geom + " compression=\"zlib:" + std::to_string(kBlockLimit) + "\"", zl));
    Bytes over = zeroBomb("zstd", kBlockLimit + side * 2);
    std::string geomOver = "geometry=\"" + std::to_string(side) + ":" + std::to_string(rows + 1) +
                           ":1\" sampleFormat=\"UInt16\"";
    writeFile(dir / "bomb_zstd_over_limit.xisf",
              xisfWithBlock(
                  geomOver + " compression=\"zstd:" + std::to_string(kBlockLimit + side * 2) + "\"",
                  over));
    // A block at the limit that does not shrink: the compressed and the decompressed bytes
    // are both held while it is decoded.
    Bytes noise = zeroBomb("zstd", kBlockLimit - 65536, 0, true);
    std::string noiseGeom = "geometry=\"16384:12286:1\" sampleFormat=\"UInt16\"";
    writeFile(dir / "zstd_noise_at_limit_sh.xisf",
              xisfWithBlock(noiseGeom + " compression=\"zstd+sh:" +
                                std::to_string(kBlockLimit - 65536) + ":2\"",
                            noise));
    // The same bytes as 4096 sub-blocks (as many as fit one 64 KiB attribute value).
    const size_t pieceBytes = kBlockLimit / 4096;
    Bytes piece = sv::test::compressChunk("zstd", Bytes(pieceBytes).data(), pieceBytes), all;
    std::string subs;
    for (int i = 0; i < 4096; ++i) {
      all.insert(all.end(), piece.begin(), piece.end());
      if (i) subs += ":";
      subs += std::to_string(piece.size()) + "," + std::to_string(pieceBytes);
    }
    writeFile(dir / "bomb_zstd_4096_subblocks.xisf",
              xisfWithBlock(geom + " compression=\"zstd:" + std::to_string(kBlockLimit) +
                                "\" subblocks=\"" + subs + "\"",
                            all));
  }
  {
    // A thumbnail of NaNs (no samples: the main image is decoded after it) over a bomb.
    Bytes nan = zeroBomb("zstd", 1024ull * 1024 * 16 * 8, 0xFF),
          main = zeroBomb("zstd", kBlockLimit);
    std::string xml =
        "<?xml version=\"1.0\"?><xisf version=\"1.0\"><Image geometry=\"16384:12288:1\" "
        "sampleFormat=\"UInt16\" "
        "compression=\"zstd:" +
        std::to_string(kBlockLimit) +
        "\" location=\"attachment:8208:" + std::to_string(main.size()) +
        "\"><Thumbnail geometry=\"1024:1024:16\" sampleFormat=\"Float64\" "
        "compression=\"zstd:134217728\" location=\"attachment:" +
        std::to_string(8208 + main.size()) + ":" + std::to_string(nan.size()) +
        "\"/></Image></xisf>";
    Bytes tail = main;
    tail.insert(tail.end(), nan.begin(), nan.end());
    writeFile(dir / "bomb_nan_thumbnail_then_bomb.xisf", sv::test::rawXisf(xml, tail, 8192));
  }
  // Headers at their caps.
  {
    // A 16 MiB XISF header of properties and keywords, the image last.
    std::string xml = "<?xml version=\"1.0\"?><xisf version=\"1.0\"><Metadata>";
    for (int i = 0; xml.size() < 16777216 - 4096; ++i)
      xml += "<Property id=\"P:" + std::to_string(i) + "\" type=\"String\">" +
             std::string(200, 'v') + "</Property>";
    xml +=
        "</Metadata><Image geometry=\"64:48:1\" sampleFormat=\"UInt16\" "
        "location=\"attachment:16777232:6144\"/></xisf>";
    writeFile(dir / "xisf_header_16m.xisf", sv::test::rawXisf(xml, Bytes(6144), 16777216));
    // 16 MiB of Image elements, each a candidate the reader must weigh, and of entity references.
    std::string many = "<?xml version=\"1.0\"?><xisf version=\"1.0\">";
    while (many.size() < 16777216 - 4096)
      many +=
          "<Image geometry=\"64:48:1\" sampleFormat=\"UInt16\" "
          "location=\"attachment:16777232:6144\"/>";
    writeFile(dir / "xisf_header_16m_of_images.xisf",
              sv::test::rawXisf(many + "</xisf>", Bytes(6144), 16777216));
    std::string refs =
        "<?xml version=\"1.0\"?><xisf version=\"1.0\"><Image geometry=\"64:48:1\" "
        "sampleFormat=\"UInt16\" "
        "location=\"attachment:16777232:6144\">";
    for (int i = 0; refs.size() < 16777216 - 4096; ++i)
      refs += "<Property id=\"E:" + std::to_string(i) + "\" type=\"String\" value=\"" +
              std::string(20, 'x') + "&#x41;&amp;&lt;\">" +
              "&#65;&#x42;&quot;&apos;&gt;&#x1F600;</Property>";
    writeFile(dir / "xisf_header_16m_of_entities.xisf",
              sv::test::rawXisf(refs + "</Image></xisf>", Bytes(6144), 16777216));
    // A 16 MiB header that is one embedded zstd bomb's text: the largest block a header can carry.
    Bytes z = zeroBomb("zstd", kBlockLimit);
    std::string b64 = sv::test::base64Text(z);
    std::string emb =
        "<?xml version=\"1.0\"?><xisf version=\"1.0\"><Image geometry=\"16384:12288:1\" "
        "sampleFormat=\"UInt16\" "
        "location=\"embedded\"><Data encoding=\"base64\" compression=\"zstd:" +
        std::to_string(kBlockLimit) + "\">" + b64 + "</Data></Image></xisf>";
    writeFile(dir / "xisf_embedded_bomb.xisf", sv::test::rawXisf(emb, {}, emb.size()));
  }
  {
    // 64 header-and-data units of 512 header blocks each, the image last.
    FitsWriter f;
    auto fill = [&f](size_t cards) {
      for (size_t i = 0; i < cards; ++i)
        f.str("KEY" + std::to_string(i % 10000), std::string(60, 'k'));
    };
    f.primary(8, {});
    fill(512 * 36 - 4);
    f.end();
    for (int h = 1; h < 64; ++h) {
      f.extension("IMAGE", 16, h == 63 ? std::vector<uint64_t>{64, 48} : std::vector<uint64_t>{});
      fill(512 * 36 - (h == 63 ? 8 : 6));
      f.end();
    }
    f.zeros(64 * 48 * 2);
    writeFile(dir / "fits_64_hdus_512_blocks.fits", f.bytes());
  }
  {
    // A 4 MiB manifest naming 4096 images; the source is the last one.
    std::string manifest = "role.source=img4095\n";
    for (int i = 0; i < 4096; ++i)
      manifest += "image." + std::to_string(i) + ".id=img" + std::to_string(i) + "\n";
    while (manifest.size() < 4194304 - 64) manifest += "comment=" + std::string(100, 'c') + "\n";
    XisfWriter x;
    x.image(64, 48).sky();
    LmProjWriter w;
    w.manifest(manifest);
    for (int i = 0; i < 4095; ++i) w.image(Bytes(16, 0));
    w.image(x.bytes());
    writeFile(dir / "lmproj_4096_images.lmproj", w.bytes());
    // A 4 MiB manifest of nothing but image ids, none of them the source.
    std::string ids = "role.source=wanted\n";
    for (int i = 0; ids.size() < 4194304 - 64; ++i)
      ids += "image." + std::to_string(i % 4096) + ".id=other\n";
    LmProjWriter none;
    none.manifest(ids);
    for (int i = 0; i < 4096; ++i) none.image(i == 0 ? x.bytes() : Bytes(16, 0));
    writeFile(dir / "lmproj_4m_of_ids.lmproj", none.bytes());
  }
  // Tile-compressed and gzipped FITS whose sizes no deflate stream of their bytes reaches:
  // one GZIP_1 tile of 1 MiB of zeros standing for an 8000 x 8000 16-bit tile, and a gzip
  // trailer claiming 384 MiB over a frame header and 1 MiB of zeros.
  {
    TiledFits t;
    t.type = "GZIP_1";
    t.zbitpix = 16;
    t.width = 8000;
    t.height = 8000;
    t.tileHeight = 8000;
    t.tiles = {gzipBytes(TileBytes(1 << 20, 0))};
    writeFile(dir / "claim_gzip_tile_1m_as_8000_square.fits", t.bytes());
    FitsWriter f;
    f.primary(16, {16384, 12288}).end();
    Bytes frame = f.bytes();
    frame.resize(frame.size() + (1 << 20), 0);
    Bytes gz = gzipFile(frame, 9);
    const uint32_t claim = 2880 + 402653184u;
    for (int i = 0; i < 4; ++i)
      gz[gz.size() - 4 + static_cast<size_t>(i)] = static_cast<uint8_t>(claim >> (8 * i));
    writeFile(dir / "claim_gzip_trailer_384m.fits.gz", gz);
  }
  // SER captures: one frame of the largest side in RGB (60 GB, a hole), a frame count whose
  // frames pass 2^64 bytes, and a header without its first frame.
  {
    const SerWriter huge = SerWriter(100000, 100000, 16).color(100).frames(0).declaredFrames(1);
    writeFile(dir / "ser_100k_square_rgb16_sparse.ser", huge.header(),
              huge.header().size() + huge.frameBytes());
    writeFile(
        dir / "ser_frames_past_2_64.ser",
        SerWriter(100000, 100000, 16).color(100).frames(0).declaredFrames(4000000000u).header(),
        178 + 1000000);
    writeFile(dir / "ser_header_alone.ser",
              SerWriter(1920, 1080, 16).frames(0).declaredFrames(20000).header());
  }
}

}  // namespace sv::test::hostile

namespace sv::test {
using hostile::makeHostileFiles;
}  // namespace sv::test
