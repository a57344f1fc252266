#include "platform/text.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/cg_private.h"

struct CTFont {
  std::atomic<long> refs{1};
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  std::string file;
  int faceIndex = 0;
  CGFloat size = 0;
  CGFloat weight = 0;
  std::shared_ptr<const std::vector<unsigned char>> bytes;  // of a preloaded face, outlives it

  ~CTFont() {
    if (face) FT_Done_Face(face);
    if (library) FT_Done_FreeType(library);
  }
};

struct CTLine {
  std::atomic<long> refs{1};
  CTFontRef font = nullptr;
  std::vector<FT_UInt> glyphs;
  std::vector<double> advances;  // pixels along the baseline
  double width = 0;
  bool foregroundFromContext = false;
};

namespace {

constexpr CGFloat kMaxFontSize = 2048;  // beyond any label; keeps glyph bitmaps bounded

// Our own fontconfig configuration, loaded once per process and freed at exit, so that
// other users of fontconfig in the process (a window toolkit) keep theirs untouched.
FcConfig* fontConfig() {
  struct Holder {
    FcConfig* config = FcInitLoadConfigAndFonts();
    ~Holder() {
      if (config) FcConfigDestroy(config);
    }
  };
  static Holder holder;  // thread-safe initialisation
  return holder.config;
}

// The weight trait (-1..1) as an OpenType weight (100..900), through the platform's
// named points: 0 regular (400), 0.23 medium (500), 0.3 semibold (600), 0.4 bold (700).
double openTypeWeight(CGFloat trait) {
  static const double kPoints[][2] = {{-1.0, 100}, {-0.8, 100}, {-0.6, 200}, {-0.4, 300},
                                      {0.0, 400},  {0.23, 500}, {0.3, 600},  {0.4, 700},
                                      {0.56, 800}, {0.62, 900}, {1.0, 900}};
  double t = std::isfinite(trait) ? std::fmax(-1.0, std::fmin(1.0, trait)) : 0.0;
  for (size_t i = 1; i < sizeof kPoints / sizeof kPoints[0]; ++i) {
    if (t <= kPoints[i][0]) {
      double span = kPoints[i][0] - kPoints[i - 1][0];
      double f = span > 0 ? (t - kPoints[i - 1][0]) / span : 0.0;
      return kPoints[i - 1][1] + f * (kPoints[i][1] - kPoints[i - 1][1]);
    }
  }
  return 900;
}

// The file and face index fontconfig picks for the system font at this weight.
bool matchSystemFont(CGFloat weight, std::string& file, int& index) {
  FcConfig* config = fontConfig();
  if (!config) return false;
  FcPattern* pattern = FcPatternCreate();
  if (!pattern) return false;
  // Both families, in order: the second answers where no system-ui alias is configured.
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>("system-ui"));
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>("sans-serif"));
  FcPatternAddInteger(pattern, FC_WEIGHT,
                      FcWeightFromOpenType(static_cast<int>(std::lround(openTypeWeight(weight)))));
  FcPatternAddInteger(pattern, FC_SLANT, FC_SLANT_ROMAN);
  FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
  FcConfigSubstitute(config, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcPattern* match = FcFontMatch(config, pattern, &result);
  FcPatternDestroy(pattern);
  if (!match) return false;
  FcChar8* path = nullptr;
  int faceIndex = 0;
  bool ok = FcPatternGetString(match, FC_FILE, 0, &path) == FcResultMatch && path;
  if (ok) {
    file = reinterpret_cast<const char*>(path);
    if (FcPatternGetInteger(match, FC_INDEX, 0, &faceIndex) != FcResultMatch) faceIndex = 0;
    index = faceIndex;
  }
  FcPatternDestroy(match);
  return ok;
}

// System font files read ahead, by weight: a process that confines itself before it
// draws makes its fonts from these copies and opens no file.
struct PreloadedFont {
  CGFloat weight = 0;
  std::string file;
  int index = 0;
  std::shared_ptr<const std::vector<unsigned char>> bytes;
};
constexpr long kMaxFontFileBytes = 64L << 20;

std::mutex preloadedMutex;
std::vector<PreloadedFont> preloaded;

// A copy of the preloaded font of this weight, taken under the lock so that faces are
// made outside it; false when none was read.
bool findPreloaded(CGFloat weight, PreloadedFont& out) {
  std::lock_guard<std::mutex> lock(preloadedMutex);
  for (const PreloadedFont& p : preloaded) {
    if (p.weight == weight) {
      out = p;
      return true;
    }
  }
  return false;
}

std::shared_ptr<const std::vector<unsigned char>> readFontFile(const std::string& file) {
  FILE* f = std::fopen(file.c_str(), "rb");
  if (!f) return nullptr;
  std::shared_ptr<std::vector<unsigned char>> bytes;
  long size = -1;
  if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
  if (size > 0 && size <= kMaxFontFileBytes && std::fseek(f, 0, SEEK_SET) == 0) {
    bytes = std::make_shared<std::vector<unsigned char>>(static_cast<size_t>(size));
    if (std::fread(bytes->data(), 1, bytes->size(), f) != bytes->size()) bytes.reset();
  }
  std::fclose(f);
  return bytes;
}

CTFontRef loadFont(const std::string& file, int index, CGFloat size, CGFloat weight,
                   std::shared_ptr<const std::vector<unsigned char>> bytes) {
  if (!(size > 0) || size > kMaxFontSize) return nullptr;
  CTFont* font = new (std::nothrow) CTFont;
  if (!font) return nullptr;
  font->file = file;
  font->faceIndex = index;
  font->size = size;
  font->weight = weight;
  font->bytes = std::move(bytes);
  FT_Error opened = FT_Init_FreeType(&font->library);
  if (opened == 0 && font->bytes) {
    opened = FT_New_Memory_Face(font->library, font->bytes->data(),
                                static_cast<FT_Long>(font->bytes->size()), index, &font->face);
  } else if (opened == 0) {
    opened = FT_New_Face(font->library, file.c_str(), index, &font->face);
  }
  if (opened != 0 || !FT_IS_SCALABLE(font->face) ||
      FT_Set_Char_Size(font->face, 0, static_cast<FT_F26Dot6>(std::lround(size * 64)), 72, 72) !=
          0) {
    delete font;
    return nullptr;
  }
  return font;
}

CTFontRef createSystemFont(CGFloat size, CGFloat weight) {
  PreloadedFont p;
  if (findPreloaded(weight, p)) return loadFont(p.file, p.index, size, weight, std::move(p.bytes));
  std::string file;
  int index = 0;
  if (!matchSystemFont(weight, file, index)) return nullptr;
  return loadFont(file, index, size, weight, nullptr);
}

// One code point from UTF-8; a byte that starts no valid sequence is taken as Latin-1.
char32_t nextCodePoint(const unsigned char*& p) {
  unsigned char c = *p;
  int extra = c >= 0xF0 && c < 0xF8 ? 3 : c >= 0xE0 ? 2 : c >= 0xC2 ? 1 : 0;
  if (c >= 0xF8) extra = 0;
  if (extra == 0) {
    ++p;
    return c;
  }
  char32_t cp = c & (0x3F >> extra);
  for (int i = 1; i <= extra; ++i) {
    if ((p[i] & 0xC0) != 0x80) {
      ++p;
      return c;
    }
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  p += extra + 1;
  return cp;
}

FT_Fixed toFixed(CGFloat v) {
  return static_cast<FT_Fixed>(std::lround(v * 65536.0));
}

}  // namespace

CTFontRef CTFontCreateUIFontForLanguage(CTFontUIFontType, CGFloat size, const char*) {
  return createSystemFont(size, 0.0);
}

CTFontRef CTFontCreateCopyWithWeight(CTFontRef font, CGFloat weight) {
  if (!font) return nullptr;
  return createSystemFont(font->size, weight);
}

bool CTFontPreloadSystemFont(CGFloat weight) {
  PreloadedFont font;
  if (findPreloaded(weight, font)) return true;
  font.weight = weight;
  if (!matchSystemFont(weight, font.file, font.index)) return false;
  font.bytes = readFontFile(font.file);
  if (!font.bytes) return false;
  std::lock_guard<std::mutex> lock(preloadedMutex);
  preloaded.push_back(std::move(font));
  return true;
}

CTFontRef CTFontRetain(CTFontRef font) {
  if (font) font->refs.fetch_add(1, std::memory_order_relaxed);
  return font;
}

void CTFontRelease(CTFontRef font) {
  if (font && font->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete font;
}

CTLineRef CTLineCreateWithAttributedText(const char* utf8, const CTLineAttributes& attributes) {
  if (!utf8 || !attributes.font) return nullptr;
  CTLine* line = new (std::nothrow) CTLine;
  if (!line) return nullptr;
  FT_Face face = attributes.font->face;
  try {
    FT_Set_Transform(face, nullptr, nullptr);
    for (auto p = reinterpret_cast<const unsigned char*>(utf8); *p;) {
      FT_UInt glyph = FT_Get_Char_Index(face, nextCodePoint(p));
      double advance = 0;
      if (FT_Load_Glyph(face, glyph, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) == 0)
        advance = static_cast<double>(face->glyph->linearHoriAdvance) / 65536.0;
      line->glyphs.push_back(glyph);
      line->advances.push_back(advance);
      line->width += advance;
    }
  } catch (const std::bad_alloc&) {
    delete line;
    return nullptr;
  }
  line->font = CTFontRetain(attributes.font);
  line->foregroundFromContext = attributes.foregroundColorFromContext;
  return line;
}

void CTLineRelease(CTLineRef line) {
  if (line && line->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    CTFontRelease(line->font);
    delete line;
  }
}

double CTLineGetTypographicBounds(CTLineRef line, CGFloat* ascent, CGFloat* descent,
                                  CGFloat* leading) {
  if (!line) {
    if (ascent) *ascent = 0;
    if (descent) *descent = 0;
    if (leading) *leading = 0;
    return 0;
  }
  FT_Face face = line->font->face;
  FT_Fixed yScale = face->size->metrics.y_scale;
  double asc = static_cast<double>(FT_MulFix(face->ascender, yScale)) / 64.0;
  double desc = -static_cast<double>(FT_MulFix(face->descender, yScale)) / 64.0;
  double height = static_cast<double>(FT_MulFix(face->height, yScale)) / 64.0;
  if (ascent) *ascent = asc;
  if (descent) *descent = desc;
  if (leading) *leading = std::fmax(0.0, height - asc - desc);
  return line->width;
}

void CTLineDraw(CTLineRef line, CGContextRef ctx) {
  if (!line || !ctx) return;
  FT_Face face = line->font->face;
  // Text space to pixels: the text matrix, then the user-space transform.
  const CGAffineTransform& t = ctx->textMatrix;
  const CGAffineTransform& u = ctx->ctm;
  CGAffineTransform m;
  m.a = u.a * t.a;
  m.b = u.d * t.b;
  m.c = u.a * t.c;
  m.d = u.d * t.d;
  m.tx = u.a * t.tx + u.tx;
  m.ty = u.d * t.ty + u.ty;
  float colour[4] = {0.0f, 0.0f, 0.0f, 1.0f};
  if (line->foregroundFromContext)
    for (int c = 0; c < 4; ++c) colour[c] = ctx->fill[c];
  FT_Matrix matrix;
  matrix.xx = toFixed(m.a);
  matrix.xy = toFixed(m.c);
  matrix.yx = toFixed(m.b);
  matrix.yy = toFixed(m.d);
  const FT_Render_Mode mode = ctx->antialias ? FT_RENDER_MODE_NORMAL : FT_RENDER_MODE_MONO;
  const long width = static_cast<long>(ctx->width);
  const long height = static_cast<long>(ctx->height);
  double pen = 0;
  for (size_t g = 0; g < line->glyphs.size(); ++g) {
    double ox = m.tx + m.a * pen;
    double oy = m.ty + m.b * pen;
    pen += line->advances[g];
    if (!std::isfinite(ox) || !std::isfinite(oy) || std::fabs(ox) > 1e7 || std::fabs(oy) > 1e7)
      continue;
    double fx = std::floor(ox);
    double fy = std::floor(oy);
    FT_Vector delta;
    delta.x = static_cast<FT_Pos>(std::lround((ox - fx) * 64));
    delta.y = static_cast<FT_Pos>(std::lround((oy - fy) * 64));
    FT_Set_Transform(face, &matrix, &delta);
    if (FT_Load_Glyph(face, line->glyphs[g], FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) continue;
    if (FT_Render_Glyph(face->glyph, mode) != 0) continue;
    const FT_Bitmap& bm = face->glyph->bitmap;
    const long left = static_cast<long>(fx) + face->glyph->bitmap_left;
    const long top =
        static_cast<long>(fy) + face->glyph->bitmap_top - 1;  // pixel row of bitmap row 0
    for (unsigned r = 0; r < bm.rows; ++r) {
      long y = top - static_cast<long>(r);
      if (y < 0 || y >= height) continue;
      const unsigned char* src = bm.buffer + static_cast<long>(r) * bm.pitch;
      size_t memRow = static_cast<size_t>(height - 1 - y);
      for (unsigned c = 0; c < bm.width; ++c) {
        long x = left + static_cast<long>(c);
        if (x < 0 || x >= width) continue;
        float coverage;
        if (bm.pixel_mode == FT_PIXEL_MODE_MONO)
          coverage = (src[c >> 3] & (0x80 >> (c & 7))) ? 1.0f : 0.0f;
        else
          coverage = static_cast<float>(src[c]) / 255.0f;
        if (coverage > 0.0f)
          sv::platform::blendPixel(*ctx, static_cast<size_t>(x), memRow, colour, coverage);
      }
    }
  }
  FT_Set_Transform(face, nullptr, nullptr);
  ctx->textMatrix.tx += t.a * line->width;
  ctx->textMatrix.ty += t.b * line->width;
}
