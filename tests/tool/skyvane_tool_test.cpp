#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/run_program.h"

namespace {

using sv::test::ProgramCopy;
using sv::test::ProgramRun;
using sv::test::runProgram;

const std::string kUsage =
    "skyvane-tool: maintenance for Skyvane's thumbnails and previews\n"
    "\n"
    "usage:\n"
    "  skyvane-tool --paths               show where the settings live\n"
    "  skyvane-tool --clear-thumb-cache   drop cached Quick Look thumbnails\n"
    "\n"
    "  --version   version and exit\n"
    "  --help      this text\n";

std::string databaseHome() {
  const passwd* pw = ::getpwuid(::getuid());
  return pw != nullptr && pw->pw_dir != nullptr ? pw->pw_dir : "";
}

TEST(SkyvaneTool, AnswersEachCommandOnItsStream) {
  const std::string home = databaseHome();
  ASSERT_FALSE(home.empty());
  const std::string prefs = "prefs     : " + home + "/.config/org.skyvane.Skyvane.preferences.plist\n";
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
      {"unknown command", {"--frobnicate"}, 2, "", "skyvane-tool: unknown command --frobnicate\n" + kUsage},
      {"command given as a plain word", {"version"}, 2, "", "skyvane-tool: unknown command version\n" + kUsage},
      {"empty command", {""}, 2, "", "skyvane-tool: unknown command \n" + kUsage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A sandbox-style HOME must not move the settings file.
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
  EXPECT_EQ(run.out,
            "Clearing the Quick Look thumbnail cache...\n"
            "Done. Finder may need a moment, or a relaunch, to redraw icons.\n");
  EXPECT_EQ(run.err, "") << "the cleaner's own output goes to the null device";
  EXPECT_EQ(copy.cleanerArgs(), "-r\ncache\n");
}

TEST(SkyvaneTool, ReportsAFailingCleanerWithTheRawStatus) {
  struct Case {
    const char* what;
    int cleanerExit;  // -1: no cleaner at all
    std::string err;
  };
  const Case cases[] = {
      {"cleaner exits 1", 1, "skyvane-tool: qlmanage -r cache failed (256)\n"},
      {"cleaner exits 3", 3, "skyvane-tool: qlmanage -r cache failed (768)\n"},
      {"no cleaner beside the tool", -1, "skyvane-tool: qlmanage -r cache failed (32512)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProgramCopy copy(SV_TOOL_PATH, "tool");
    if (c.cleanerExit >= 0) copy.addCleaner(c.cleanerExit);
    const ProgramRun run = runProgram(copy.program, {"--clear-thumb-cache", "--version"});
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "Clearing the Quick Look thumbnail cache...\n");
    EXPECT_EQ(run.err, c.err);
  }
}

}  // namespace
