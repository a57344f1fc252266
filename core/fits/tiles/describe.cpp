// describeTiledImage: the Z keywords of a table with ZIMAGE = T, read in the order that the
// image's description needs them, then the table's columns, then where its rows and heap lie.
#include "core/fits/tiles/fits_tiles.h"

#include <algorithm>
#include <string>

#include "core/base/failure.h"
#include "core/fits/tiles/table.h"

namespace sv {

namespace {

// ZBITPIX, ZNAXIS, and along each axis ZNAXISn and ZTILEn (whole rows unless given).
Status readAxesAndTiles(const std::vector<TableCard>& cards, TiledImage& out) {
  int64_t v = 0;
  if (!intValue(findCard(cards, "ZBITPIX"), v)) return Status::Malformed;
  switch (v) {
    case 8:
    case 16:
    case 32:
    case 64:
    case -32:
    case -64: break;
    default:
      return failWith(Status::Malformed, "ZBITPIX %lld is not a FITS sample format",
                      static_cast<long long>(v));
  }
  out.zbitpix = static_cast<int32_t>(v);
  if (!intValue(findCard(cards, "ZNAXIS"), v) || v < 1) return Status::Malformed;
  // Trailing axes of length 1 (a Stokes axis of one plane) leave the image as it is.
  int64_t axes = v;
  while (axes > 3 && axes <= kMaxFields) {
    int64_t length = 0;
    if (!intValue(findCard(cards, "ZNAXIS" + std::to_string(axes)), length) || length != 1) break;
    --axes;
  }
  if (axes > 3)
    return failWith(Status::Unsupported,
                    "a compressed image of %lld axes; Skyvane reads two or three",
                    static_cast<long long>(v));
  out.naxis = static_cast<uint32_t>(axes);
  for (uint32_t i = 0; i < out.naxis; ++i) {
    const std::string n = std::to_string(i + 1);
    if (!intValue(findCard(cards, "ZNAXIS" + n), v) || v < 1 || v > 1000000000)
      return Status::Malformed;
    out.naxes[i] = static_cast<uint64_t>(v);
    int64_t t = i == 0 ? v : 1;  // default: whole rows
    if (const TableCard* c = findCard(cards, "ZTILE" + n)) {
      if (!intValue(c, t) || t < 1) return Status::Malformed;
    }
    out.tile[i] = std::min<uint64_t>(static_cast<uint64_t>(t), out.naxes[i]);
    out.tiles[i] = (out.naxes[i] + out.tile[i] - 1) / out.tile[i];
  }
  return Status::Ok;
}

// ZCMPTYPE; Unsupported for a codec not read.
Status readCodec(const std::vector<TableCard>& cards, TiledImage& out) {
  const std::string type = stringValue(findCard(cards, "ZCMPTYPE"));
  if (type == "RICE_1" || type == "RICE_ONE")
    out.codec = TileCodec::Rice;
  else if (type == "GZIP_1")
    out.codec = TileCodec::Gzip1;
  else if (type == "GZIP_2")
    out.codec = TileCodec::Gzip2;
  else if (type == "HCOMPRESS_1")
    out.codec = TileCodec::Hcompress;
  else if (type == "PLIO_1")
    out.codec = TileCodec::Plio;
  else if (type == "NOCOMPRESS")
    out.codec = TileCodec::None;
  else
    return failWith(Status::Unsupported, "ZCMPTYPE '%.40s' is not a tile compression Skyvane reads",
                    type.c_str());
  return Status::Ok;
}

// The codec's parameters, by name: ZNAMEi and ZVALi until the first i without a name.
Status readCodecParameters(const std::vector<TableCard>& cards, TiledImage& out) {
  for (uint32_t i = 1; i <= kMaxFields; ++i) {
    const TableCard* name = findCard(cards, "ZNAME" + std::to_string(i));
    if (!name) break;
    const TableCard* value = findCard(cards, "ZVAL" + std::to_string(i));
    const std::string key = stringValue(name);
    int64_t iv = 0;
    if (key == "BLOCKSIZE" && intValue(value, iv)) {
      if (iv < 1 || iv > 1000000) return Status::Malformed;
      out.riceBlock = static_cast<uint32_t>(iv);
    } else if (key == "BYTEPIX" && intValue(value, iv)) {
      if (iv != 1 && iv != 2 && iv != 4) return Status::Unsupported;
      out.riceBytes = static_cast<uint32_t>(iv);
    } else if (key == "SMOOTH" && intValue(value, iv)) {
      out.smooth = iv != 0;
    }
  }
  return Status::Ok;
}

// The column of a TFORM, at offset in the row; not present unless it holds one element (or
// one descriptor) of a type the tiles use.
TileColumn columnOfForm(const Form& f, uint64_t offset) {
  TileColumn col;
  col.present = true;
  col.offset = offset;
  if (f.type == 'P' || f.type == 'Q') {
    col.heap = true;
    col.wide = f.type == 'Q';
    col.type = f.element;
    if (f.repeat != 1 || elementBytes(f.element) == 0) col.present = false;
  } else {
    col.type = f.type;
    if (f.repeat != 1 || elementBytes(f.type) == 0) col.present = false;
  }
  return col;
}

// TFIELDS, and each column's TFORM and TTYPE: the columns of tiles (descriptors) and of
// each tile's scaling (scalars), which must fill rows of naxis1 bytes.
Status findColumns(const std::vector<TableCard>& cards, uint64_t naxis1, TiledImage& out) {
  int64_t fields = 0;
  if (!intValue(findCard(cards, "TFIELDS"), fields) || fields < 1 || fields > kMaxFields)
    return Status::Malformed;
  uint64_t offset = 0;
  for (int64_t i = 1; i <= fields; ++i) {
    const std::string n = std::to_string(i);
    const TableCard* form = findCard(cards, "TFORM" + n);
    Form f;
    if (!form || !parseForm(stringValue(form), f)) return Status::Malformed;
    const std::string name = stringValue(findCard(cards, "TTYPE" + n));
    const TileColumn col = columnOfForm(f, offset);
    if (name == "COMPRESSED_DATA")
      out.compressed = col;
    else if (name == "GZIP_COMPRESSED_DATA")
      out.gzipped = col;
    else if (name == "UNCOMPRESSED_DATA")
      out.uncompressed = col;
    else if (name == "ZSCALE")
      out.zscale = col;
    else if (name == "ZZERO")
      out.zzero = col;
    else if (name == "ZBLANK")
      out.zblank = col;
    if (__builtin_add_overflow(offset, f.width, &offset)) return Status::Malformed;
  }
  if (offset != naxis1) return Status::Malformed;
  if (!out.compressed.present || !out.compressed.heap) return Status::Malformed;
  for (const TileColumn* c : {&out.gzipped, &out.uncompressed})
    if (c->present && !c->heap) return Status::Malformed;
  for (const TileColumn* c : {&out.zscale, &out.zzero, &out.zblank})
    if (c->present && c->heap) return Status::Malformed;
  return Status::Ok;
}

// ZBLANK, ZSCALE and ZZERO, and for floating-point images ZQUANTIZ and ZDITHER0: how the
// tiles' integers stand for floats, if they do.
Status readQuantization(const std::vector<TableCard>& cards, TiledImage& out) {
  if (const TableCard* c = findCard(cards, "ZBLANK")) {
    if (!intValue(c, out.blank)) return Status::Malformed;
    out.hasBlank = true;
  }
  double sc = 0.0, ze = 0.0;
  if (doubleValue(findCard(cards, "ZSCALE"), sc) && doubleValue(findCard(cards, "ZZERO"), ze)) {
    out.hasScale = true;
    out.scale = sc;
    out.zero = ze;
  }
  if (out.zbitpix >= 0) return Status::Ok;
  const std::string q = stringValue(findCard(cards, "ZQUANTIZ"));
  const bool scaled = (out.zscale.present && out.zzero.present) || out.hasScale;
  if (q == "NONE" || !scaled)
    out.quantize = Quantize::None;
  else if (q == "SUBTRACTIVE_DITHER_1")
    out.quantize = Quantize::Dither1;
  else if (q == "SUBTRACTIVE_DITHER_2")
    out.quantize = Quantize::Dither2;
  else if (q.empty() || q == "NO_DITHER")
    out.quantize = Quantize::NoDither;
  else
    return failWith(Status::Unsupported, "ZQUANTIZ '%.40s' is not a quantization Skyvane reads",
                    q.c_str());
  if (out.quantize == Quantize::Dither1 || out.quantize == Quantize::Dither2) {
    int64_t d = 1;
    if (findCard(cards, "ZDITHER0") && (!intValue(findCard(cards, "ZDITHER0"), d) || d < 0))
      return Status::Malformed;
    out.dither0 = d;
  }
  if (out.quantize == Quantize::None &&
      (out.codec == TileCodec::Rice || out.codec == TileCodec::Hcompress ||
       out.codec == TileCodec::Plio))
    return Status::Malformed;  // these hold integers only
  return Status::Ok;
}

// The bytes a Rice value takes when BYTEPIX did not say: 4, whatever the image's width, as
// the tiled-image convention and cfitsio have it. Rice of 64-bit integers is not read.
Status chooseRiceWidth(TiledImage& out) {
  if (out.riceBytes == 0) out.riceBytes = 4;
  if (out.codec == TileCodec::Rice && out.zbitpix == 64)
    return failWith(Status::Unsupported, "Rice-compressed 64-bit integers are not read");
  return Status::Ok;
}

// The table's rows (one per tile) and its heap (THEAP, or right after the rows), within the
// file.
Status placeTableAndHeap(const std::vector<TableCard>& cards, uint64_t naxis1, uint64_t naxis2,
                         uint64_t pcount, uint64_t dataOffset, uint64_t fileSize, TiledImage& out) {
  uint64_t tileCount = 0;
  if (mulOverflows(out.tiles[0], out.tiles[1], tileCount) ||
      mulOverflows(tileCount, out.tiles[2], tileCount) || naxis2 != tileCount)
    return Status::Malformed;
  out.rowBytes = naxis1;
  out.rows = naxis2;
  out.tableOffset = dataOffset;
  uint64_t tableBytes = 0, area = 0;
  if (mulOverflows(naxis1, naxis2, tableBytes) || __builtin_add_overflow(tableBytes, pcount, &area))
    return Status::Malformed;
  int64_t theap = static_cast<int64_t>(tableBytes);
  if (const TableCard* c = findCard(cards, "THEAP")) {
    if (!intValue(c, theap) || theap < 0) return Status::Malformed;
  }
  const uint64_t heapStart = static_cast<uint64_t>(theap);
  if (heapStart < tableBytes || heapStart > area) return Status::Malformed;
  if (dataOffset > fileSize || area > fileSize - dataOffset)
    return failWith(
        Status::Truncated, "the file ends at byte %llu, but the compressed image runs to byte %llu",
        static_cast<unsigned long long>(fileSize),
        static_cast<unsigned long long>(dataOffset) + static_cast<unsigned long long>(area));
  out.heapOffset = dataOffset + heapStart;
  out.heapBytes = area - heapStart;
  return Status::Ok;
}

}  // namespace

Status describeTiledImage(const std::vector<TableCard>& cards, uint64_t naxis1, uint64_t naxis2,
                          uint64_t pcount, uint64_t dataOffset, uint64_t fileSize,
                          TiledImage& out) {
  out = TiledImage();
  if (!logicalTrue(findCard(cards, "ZIMAGE"))) return Status::NotRecognized;
  if (Status s = readAxesAndTiles(cards, out); s != Status::Ok) return s;
  // Past the axes, what is left unsaid is a damaged table.
  (void)failWith(Status::Malformed, "the compressed image's table is damaged");
  if (Status s = readCodec(cards, out); s != Status::Ok) return s;
  if (Status s = readCodecParameters(cards, out); s != Status::Ok) return s;
  if (Status s = findColumns(cards, naxis1, out); s != Status::Ok) return s;
  if (Status s = readQuantization(cards, out); s != Status::Ok) return s;
  if (Status s = chooseRiceWidth(out); s != Status::Ok) return s;
  const Status placed = placeTableAndHeap(cards, naxis1, naxis2, pcount, dataOffset, fileSize, out);
  if (placed == Status::Ok) clearFailure();
  return placed;
}

}  // namespace sv
