// The settings window's texts that name the platform's own parts. The first table is the
// original platform's, word for word; the second names what stands in for those parts on
// Linux (the file manager's thumbnails, the preview window and the desktop's viewers, the
// installed programs). Each build shows its own platform's table.
#pragma once

namespace sv::mac {

struct WindowTexts {
  const char* about;  // under the title
  const char* previewHeading;
  const char* saved;          // after Apply settings
  const char* cleared;        // after Refresh thumbnails
  const char* cleanerFailed;  // %1: the cleaner's status
};

inline constexpr WindowTexts kMacWindowTexts = {
    "Finder thumbnails and Quick Look previews for XISF and FITS files. Keep this application in "
    "your "
    "Applications folder: macOS finds the Quick Look extensions inside it.",
    "Quick Look preview",
    "Settings saved. They apply to thumbnails drawn from now on; use Refresh thumbnails to redraw "
    "ones "
    "Finder has already stored.",
    "Stored thumbnails cleared. Finder draws them again as it shows them; closing and reopening a "
    "folder "
    "window redraws it at once.",
    "qlmanage -r cache failed (%1).",
};

inline constexpr WindowTexts kLinuxWindowTexts = {
    "File manager thumbnails for XISF and FITS files, and previews in the preview window and the "
    "desktop's viewers. Keep the installed programs together: the desktop finds them where they "
    "are.",
    "Preview window",
    "Settings saved. They apply to thumbnails drawn from now on; use Refresh thumbnails to redraw "
    "ones "
    "the file manager has already stored.",
    "Stored thumbnails cleared. The file manager draws them again as it shows them; closing and "
    "reopening "
    "a folder window redraws it at once.",
    "skyvane-qlmanage -r cache failed (%1).",
};

#ifdef __APPLE__
inline constexpr const WindowTexts& kWindowTexts = kMacWindowTexts;
#else
inline constexpr const WindowTexts& kWindowTexts = kLinuxWindowTexts;
#endif

}  // namespace sv::mac
