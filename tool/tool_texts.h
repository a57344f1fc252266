// skyvane-tool's texts that name the platform's own parts. The first table is the original
// platform's, word for word; the second names what stands in for those parts on Linux (the
// file manager's stored thumbnails, skyvane-qlmanage). Each build prints its own platform's.
#pragma once

namespace sv::tool {

struct ToolTexts {
  const char* usage;          // the whole usage text
  const char* clearing;       // before the cleaner runs
  const char* cleanerFailed;  // %d: the cleaner's raw status
  const char* cleared;        // after the cleaner succeeded
};

inline constexpr ToolTexts kMacToolTexts = {
    "skyvane-tool: maintenance for Skyvane's thumbnails and previews\n"
    "\n"
    "usage:\n"
    "  skyvane-tool --paths               show where the settings live\n"
    "  skyvane-tool --clear-thumb-cache   drop cached Quick Look thumbnails\n"
    "\n"
    "  --version   version and exit\n"
    "  --help      this text\n",
    "Clearing the Quick Look thumbnail cache...\n",
    "skyvane-tool: qlmanage -r cache failed (%d)\n",
    "Done. Finder may need a moment, or a relaunch, to redraw icons.\n",
};

inline constexpr ToolTexts kLinuxToolTexts = {
    "skyvane-tool: maintenance for Skyvane's thumbnails and previews\n"
    "\n"
    "usage:\n"
    "  skyvane-tool --paths               show where the settings live\n"
    "  skyvane-tool --clear-thumb-cache   drop the file manager's stored thumbnails\n"
    "\n"
    "  --version   version and exit\n"
    "  --help      this text\n",
    "Clearing the file manager's stored thumbnails...\n",
    "skyvane-tool: skyvane-qlmanage -r cache failed (%d)\n",
    "Done. The file manager may need a moment, or a relaunch, to redraw icons.\n",
};

#ifdef __APPLE__
inline constexpr const ToolTexts& kToolTexts = kMacToolTexts;
#else
inline constexpr const ToolTexts& kToolTexts = kLinuxToolTexts;
#endif

}  // namespace sv::tool
