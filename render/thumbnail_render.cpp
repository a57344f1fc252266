/*
 * Opens and decodes an image, stamps a format label into its pixels when the preferences ask for
 * one, and copies the result into a CGImage. renderThumbnailFromFile opens the path and hands its
 * reader to renderThumbnail, which runs the whole sequence: open, decode under a budget, label,
 * convert. The label is typeset with Core Text, drawn into a small bitmap of its own and then
 * copied over the picture. A decode stopped by its time budget still goes on to the label and the
 * image.
 */
#include "render/thumbnail_render.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/base/failure.h"
#include "core/decode/decode.h"
#include "core/open/open_image.h"
#include "platform/text.h"

namespace sv::mac {
namespace {

constexpr CGFloat kLabelWeight = 0.3;  // semibold

struct LabelStyle {
  const char* text;
  uint8_t rgb[3];
};

// Null marks a container without a label; formatLabelText passes it on and drawFormatLabel returns
// false for it.
const LabelStyle* labelStyle(Container container) {
  static const LabelStyle kXisf = {"XISF", {56, 67, 225}};
  static const LabelStyle kFits = {"FITS", {133, 84, 49}};
  static const LabelStyle kProject = {"LM", {83, 74, 183}};
  static const LabelStyle kSer = {"SER", {38, 122, 96}};
  switch (container) {
    case Container::Xisf: return &kXisf;
    case Container::Fits: return &kFits;
    case Container::LumoraProject: return &kProject;
    case Container::Ser: return &kSer;
    default: return nullptr;
  }
}

// The label's text drawn into its own opaque bitmap, or false when no font or context
// could be made. The bitmap is labelWidth x labelHeight, RGBA, top row first.
bool drawLabelBitmap(const LabelStyle& style, CTLineRef line, double ascent, double descent,
                     int labelWidth, int labelHeight, std::vector<uint8_t>& rgba) {
  CGColorSpaceRef space = CGColorSpaceCreateWithName(kCGColorSpaceSRGB);
  // This format lays the bytes out in memory as R, G, B, A, which lets drawFormatLabel copy the
  // first three of each pixel. The background is filled at alpha 1, so the premultiplied values
  // equal the plain colours.
  CGContextRef ctx = CGBitmapContextCreate(
      nullptr, static_cast<size_t>(labelWidth), static_cast<size_t>(labelHeight), 8,
      4 * static_cast<size_t>(labelWidth), space,
      kCGImageAlphaPremultipliedLast | kCGBitmapByteOrder32Big);
  CGColorSpaceRelease(space);
  if (!ctx) return false;
  CGContextSetRGBFillColor(ctx, style.rgb[0] / 255.0, style.rgb[1] / 255.0, style.rgb[2] / 255.0,
                           1.0);
  CGContextFillRect(ctx, CGRectMake(0, 0, labelWidth, labelHeight));
  CGContextSetShouldAntialias(ctx, true);
  // Font smoothing could tint the glyph edges; plain antialiasing keeps them between white and the
  // background colour.
  CGContextSetShouldSmoothFonts(ctx, false);
  CGContextSetRGBFillColor(ctx, 1.0, 1.0, 1.0, 1.0);
  CGContextSetTextMatrix(ctx, CGAffineTransformIdentity);
  // The context's origin is at the bottom left, so y is the height of the baseline: with
  // labelHeight 81, ascent 48 and descent 12 it is 10.5 + 12 = 22.5, which leaves 10.5 above and
  // below the text.
  CGContextSetTextPosition(ctx, labelHeight / 3,
                           (labelHeight - (ascent + descent)) * 0.5 + descent);
  CTLineDraw(line, ctx);
  const auto* data = static_cast<const uint8_t*>(CGBitmapContextGetData(ctx));
  rgba.assign(data, data + 4 * static_cast<size_t>(labelWidth) * static_cast<size_t>(labelHeight));
  CGContextRelease(ctx);
  return true;
}

}  // namespace

CGImageRef createCGImage(const Rgb8Image& picture) {
  if (picture.width == 0 || picture.height == 0 || picture.pixels.empty()) return nullptr;
  // The product is taken in 64 bits because a 40000 x 40000 picture needs 4.8 billion bytes, past
  // the range of 32 bits.
  const uint64_t bytes = uint64_t{picture.width} * picture.height * 3;
  if (picture.pixels.size() < bytes) return nullptr;
  CFDataRef data = CFDataCreate(nullptr, picture.pixels.data(), static_cast<size_t>(bytes));
  if (!data) return nullptr;
  CGDataProviderRef provider = CGDataProviderCreateWithCFData(data);
  // The provider holds its own reference to the data, and the image one to the provider, so the
  // local references can be released as soon as they are handed on.
  CFDataRelease(data);
  CGColorSpaceRef space = CGColorSpaceCreateWithName(kCGColorSpaceSRGB);
  CGImageRef image =
      CGImageCreate(picture.width, picture.height, 8, 24, 3 * size_t{picture.width}, space,
                    kCGImageAlphaNone, provider, nullptr, false, kCGRenderingIntentDefault);
  CGColorSpaceRelease(space);
  CGDataProviderRelease(provider);
  return image;
}

const char* formatLabelText(Container container) {
  const LabelStyle* style = labelStyle(container);
  return style ? style->text : nullptr;
}

bool prepareFormatLabel() {
  // Kept in a variable so that both loads run; as a call on the right of && it would be skipped
  // whenever the semibold load failed.
  const bool regular = CTFontPreloadSystemFont(0.0);  // what the label falls back to
  return CTFontPreloadSystemFont(kLabelWeight) && regular;
}

bool drawFormatLabel(Rgb8Image& picture, Container container, LabelCorner corner) {
  const LabelStyle* style = labelStyle(container);
  if (!style || picture.width == 0 || picture.height == 0) return false;
  if (picture.pixels.size() < uint64_t{picture.width} * picture.height * 3) return false;
  const uint32_t longer = picture.width > picture.height ? picture.width : picture.height;
  const int labelHeight = static_cast<int>(0.16 * longer);
  // A longer side of 512 gives 81 and so needs a height of at least 203; a longer side under 82
  // gives 12 or less and gets no label.
  if (labelHeight <= 12 || labelHeight > 0.4 * picture.height) return false;

  CTFontRef plain = CTFontCreateUIFontForLanguage(kCTFontUIFontSystem, 0.62 * labelHeight, nullptr);
  if (!plain) return false;
  // From here font owns exactly one reference: the weighted copy, or plain itself when no copy
  // could be made.
  CTFontRef font = CTFontCreateCopyWithWeight(plain, kLabelWeight);
  if (font) {
    CTFontRelease(plain);
  } else {
    font = plain;
  }
  CTLineAttributes attributes;
  attributes.font = font;
  attributes.foregroundColorFromContext = true;
  CTLineRef line = CTLineCreateWithAttributedText(style->text, attributes);
  CTFontRelease(font);
  if (!line) return false;

  CGFloat ascent = 0, descent = 0;
  const double textWidth = CTLineGetTypographicBounds(line, &ascent, &descent, nullptr);
  const int labelWidth = static_cast<int>(std::ceil(textWidth)) + 2 * (labelHeight / 3);
  const int margin = static_cast<int>(0.045 * longer);
  // Room for both margins also keeps the copied columns inside the row; the copy loop tests rows
  // only.
  if (labelWidth > 0.55 * picture.width ||
      static_cast<int64_t>(picture.width) < labelWidth + 2 * margin) {
    CTLineRelease(line);
    return false;
  }
  std::vector<uint8_t> rgba;
  const bool drawn = drawLabelBitmap(*style, line, ascent, descent, labelWidth, labelHeight, rgba);
  CTLineRelease(line);
  if (!drawn) return false;

  const bool bottom = corner == LabelCorner::BottomLeft || corner == LabelCorner::BottomRight;
  const bool right = corner == LabelCorner::TopRight || corner == LabelCorner::BottomRight;
  const int64_t top = bottom ? int64_t{picture.height} - labelHeight - margin : margin;
  const int64_t left = right ? int64_t{picture.width} - labelWidth - margin : margin;
  for (int y = 0; y < labelHeight; ++y) {
    const int64_t row = top + y;
    if (row < 0 || row >= picture.height) continue;
    uint8_t* dst = picture.pixels.data() +
                   (static_cast<size_t>(row) * picture.width + static_cast<size_t>(left)) * 3;
    const uint8_t* src = rgba.data() + static_cast<size_t>(y) * 4 * static_cast<size_t>(labelWidth);
    for (int x = 0; x < labelWidth; ++x, dst += 3, src += 4) memcpy(dst, src, 3);
  }
  return true;
}

bool renderThumbnail(Reader& reader, const RenderOptions& options, RenderResult& result) {
  // This overwrites image without releasing it, so a caller that reuses a result must have taken
  // the earlier image first.
  result = RenderResult();
  clearFailure();
  ImageDesc desc;
  const Status opened = openImage(reader, desc, -1);
  result.container = desc.container;
  if (opened != Status::Ok) {
    result.status = opened;
    result.reason = failureReason(opened);
    return false;
  }

  DecodeOptions decode;  // its defaults are the thumbnail defaults
  decode.maxSize = options.maxSize ? options.maxSize : kDefaultThumbnailSize;
  decode.completePartial = options.completePartial;
  decode.threads = options.threads;
  if (options.prefs) applyPreferences(decode, *options.prefs);

  Budget budget;
  budget.timeMs = options.timeMs;
  budget.maxBytes = options.maxBytes;
  budget.cancel = options.cancel;
  // Taken after openImage has returned, so the time spent opening lies before the budget's start.
  budget.start = std::chrono::steady_clock::now();
  budget.bytesRead = 0;

  Rgb8Image picture;
  DecodeInfo info;
  const Status decoded = decodeThumbnail(reader, desc, decode, budget, picture, &info);
  // The figures are copied before the status is checked, so a failed decode reports them too.
  result.status = decoded;
  result.srcWidth = info.srcWidth;
  result.srcHeight = info.srcHeight;
  result.channels = info.channels;
  result.width = picture.width;
  result.height = picture.height;
  result.bytesRead = info.bytesRead;
  result.rowsRead = info.rowsRead;
  result.elapsedMs = info.elapsedMs;
  result.exhausted = info.exhausted;
  result.hurried = info.hurried;
  result.completed = info.completed;
  result.usedThumbnail = info.usedThumbnail;
  result.peakBlend = info.peakBlend;
  if (decoded != Status::Ok && decoded != Status::TimeBudget) {
    result.reason = failureReason(decoded);
    return false;
  }

  // The label has to be stamped before createCGImage copies the pixels; a later stamp would not
  // reach the image.
  if (options.prefs && options.prefs->labelFormat)
    result.labelDrawn = drawFormatLabel(picture, desc.container, options.prefs->labelCorner);
  result.image = createCGImage(picture);
  // status keeps the decoder's value here, so a caller must go by the return value or by image.
  if (!result.image) result.reason = "the picture could not be made (out of memory)";
  return result.image != nullptr;
}

bool renderThumbnailFromFile(const char* path, const RenderOptions& options, RenderResult& result) {
  result = RenderResult();
  FileReader file;
  if (!path || !file.open(path)) {
    result.status = Status::ReadError;
    result.reason = "the file " + file.failure();
    return false;
  }
  return renderThumbnail(file, options, result);
}

}  // namespace sv::mac
