#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/run_program.h"
#include "tool/tool_texts.h"

namespace {

using sv::test::ProgramCopy;
using sv::test::ProgramRun;
using sv::test::runProgram;
using sv::tool::kLinuxToolTexts;
using sv::tool::kMacToolTexts;
using sv::tool::kToolTexts;

// The tool's platform texts, as each platform's build must print them.
struct Texts {
  std::string usage, clearing, cleanerFailed, cleared;
};
const Texts kMacTexts = {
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
const Texts kLinuxTexts = {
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
const Texts& kShown = kMacTexts;
#else
const Texts& kShown = kLinuxTexts;
#endif
const std::string& kUsage = kShown.usage;

// The failure line as printed for the cleaner's raw status.
std::string cleanerFailed(int status) {
  std::string line = kShown.cleanerFailed;
  const size_t at = line.find("%d");
  if (at != std::string::npos) line.replace(at, 2, std::to_string(status));
  return line;
}

TEST(SkyvaneToolTexts, KeepBothPlatformsTables) {
  struct Case {
    const char* what;
    const char* macText;
    const char* linuxText;
    const std::string& wantMac;
    const std::string& wantLinux;
  };
  const Case cases[] = {
      {"usage", kMacToolTexts.usage, kLinuxToolTexts.usage, kMacTexts.usage, kLinuxTexts.usage},
      {"clearing", kMacToolTexts.clearing, kLinuxToolTexts.clearing, kMacTexts.clearing,
       kLinuxTexts.clearing},
      {"cleaner failed", kMacToolTexts.cleanerFailed, kLinuxToolTexts.cleanerFailed,
       kMacTexts.cleanerFailed, kLinuxTexts.cleanerFailed},
      {"cleared", kMacToolTexts.cleared, kLinuxToolTexts.cleared, kMacTexts.cleared,
       kLinuxTexts.cleared},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.macText, c.wantMac);
    EXPECT_EQ(c.linuxText, c.wantLinux);
    // Linux has neither Finder nor Quick Look, and its cleaner is skyvane-qlmanage.
    const std::string text = c.linuxText;
    EXPECT_EQ(text.find("Finder"), std::string::npos);
    EXPECT_EQ(text.find("Quick Look"), std::string::npos);
    for (size_t at = text.find("qlmanage"); at != std::string::npos;
         at = text.find("qlmanage", at + 1))
      EXPECT_TRUE(at >= 8 && text.compare(at - 8, 8, "skyvane-") == 0) << text;
  }
  EXPECT_EQ(&kToolTexts, &kShown == &kMacTexts ? &kMacToolTexts : &kLinuxToolTexts);
}

TEST(SkyvaneTool, AnswersEachCommandOnItsStream) {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  ASSERT_NE(config, nullptr);
  const std::string prefs =
      "prefs     : " + std::string(config) + "/org.skyvane.Skyvane.preferences.plist\n";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int exitCode;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"no command", {}, 2, "", kUsage},
      {"help", {"--help"}, 0, "", kUsage},
      {"version", {"--version"}, 0, "skyvane-tool 1.3.0\n", ""},
      {"version with a second argument", {"--version", "--help"}, 0, "skyvane-tool 1.3.0\n", ""},
      {"paths", {"--paths"}, 0, prefs, ""},
      {"paths with a second argument", {"--paths", "extra"}, 0, prefs, ""},
      {"unknown command",
       {"--frobnicate"},
       2,
       "",
       "skyvane-tool: unknown command --frobnicate\n" + kUsage},
      {"command given as a plain word",
       {"version"},
       2,
       "",
       "skyvane-tool: unknown command version\n" + kUsage},
      {"empty command", {""}, 2, "", "skyvane-tool: unknown command \n" + kUsage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The config home places the settings file, whatever HOME says.
    const ProgramRun run = runProgram(SV_TOOL_PATH, c.args, {{"HOME", "/nonexistent/container"}});
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
}

TEST(SkyvaneTool, ClearsTheCacheWithTheCleanerBesideIt) {
  // Quotes and blanks in the folder name must reach the shell as one word.
  ProgramCopy copy(SV_TOOL_PATH, "tool folder 'with' quotes");
  copy.addCleaner(0);
  const ProgramRun run = runProgram(copy.program, {"--clear-thumb-cache"});
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, kShown.clearing + kShown.cleared);
  EXPECT_EQ(run.err, "") << "the cleaner's own output goes to the null device";
  EXPECT_EQ(copy.cleanerArgs(), "-r\ncache\n");
}

TEST(SkyvaneTool, ReportsAFailingCleanerWithTheRawStatus) {
  struct Case {
    const char* what;
    int cleanerExit;  // -1: no cleaner at all
    int status;       // as system() returns it
  };
  const Case cases[] = {
      {"cleaner exits 1", 1, 256},
      {"cleaner exits 3", 3, 768},
      {"no cleaner beside the tool", -1, 32512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProgramCopy copy(SV_TOOL_PATH, "tool");
    if (c.cleanerExit >= 0) copy.addCleaner(c.cleanerExit);
    const ProgramRun run = runProgram(copy.program, {"--clear-thumb-cache", "--version"});
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, kShown.clearing);
    EXPECT_EQ(run.err, cleanerFailed(c.status));
  }
}

}  // namespace
