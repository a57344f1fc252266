// Text the platform code draws: the system user-interface font (fontconfig's
// "system-ui", else "sans-serif") rendered with FreeType, and single lines laid out
// with it, measured and drawn anti-aliased into a bitmap context.
#pragma once

#include "platform/cg_image.h"

struct CTFont;
struct CTLine;
using CTFontRef = CTFont*;
using CTLineRef = CTLine*;

enum CTFontUIFontType : uint32_t { kCTFontUIFontSystem = 2 };

// The regular system font at size points (one point one pixel with an identity
// matrix); null when no font can be found or loaded. language is ignored.
CTFontRef CTFontCreateUIFontForLanguage(CTFontUIFontType uiType, CGFloat size,
                                        const char* language);
// The same family at the weight trait given (-1 thinnest .. 0 regular .. 0.3 semibold,
// 0.4 bold .. 1 heaviest); null when no such face can be loaded, the original untouched.
CTFontRef CTFontCreateCopyWithWeight(CTFontRef font, CGFloat weight);
// Reads the file of the system font at this weight trait into memory now; every later
// font of that weight is made from the copy (the same face), so drawing opens no file.
// False when no font is found or its file cannot be read.
bool CTFontPreloadSystemFont(CGFloat weight);
CTFontRef CTFontRetain(CTFontRef font);  // null-safe
void CTFontRelease(CTFontRef font);      // null-safe

// A line of UTF-8 text in one font. With foregroundColorFromContext the line is drawn
// in the context's fill colour, else in black. The line keeps its own font reference.
struct CTLineAttributes {
  CTFontRef font = nullptr;
  bool foregroundColorFromContext = false;
};
// Null for a null font or text; invalid UTF-8 bytes stand for themselves as Latin-1.
CTLineRef CTLineCreateWithAttributedText(const char* utf8, const CTLineAttributes& attributes);
void CTLineRelease(CTLineRef line);  // null-safe

// The advance width of the line; ascent and descent (both positive) and leading of the
// font, each pointer may be null. 0 for a null line.
double CTLineGetTypographicBounds(CTLineRef line, CGFloat* ascent, CGFloat* descent,
                                  CGFloat* leading);
// Draws the line with its baseline origin at the context's text position, through the
// text matrix, and advances the text position by the line's width. Anti-aliased unless
// the context's anti-aliasing is off.
void CTLineDraw(CTLineRef line, CGContextRef ctx);
