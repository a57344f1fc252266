#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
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

const std::string kUsage = sv::tool::kToolTexts.usage;

// The failure line as printed for the cleaner's raw status.
std::string cleanerFailed(int status) {
  std::string line = sv::tool::kToolTexts.cleanerFailed;
  const size_t at = line.find("%d");
  if (at != std::string::npos) line.replace(at, 2, std::to_string(status));
  return line;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The Linux texts say what stands in for the original platform's parts, and nothing else
// of them differs: same lines, same place for the status, each ending its line.
TEST(SkyvaneToolTexts, LinuxNamesItsOwnPartsAndOnlyThose) {
  using sv::tool::kLinuxToolTexts;
  using sv::tool::kMacToolTexts;
  struct Case {
    const char* what;
    std::string mac, onLinux;
  };
  const Case cases[] = {
      {"usage", kMacToolTexts.usage, kLinuxToolTexts.usage},
      {"clearing", kMacToolTexts.clearing, kLinuxToolTexts.clearing},
      {"cleaner failed", kMacToolTexts.cleanerFailed, kLinuxToolTexts.cleanerFailed},
      {"cleared", kMacToolTexts.cleared, kLinuxToolTexts.cleared},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.onLinux.find("Finder"), std::string::npos);
    EXPECT_EQ(c.onLinux.find("Quick Look"), std::string::npos);
    for (size_t at = c.onLinux.find("qlmanage"); at != std::string::npos;
         at = c.onLinux.find("qlmanage", at + 1))
      EXPECT_TRUE(at >= 8 && c.onLinux.compare(at - 8, 8, "skyvane-") == 0) << c.onLinux;
    EXPECT_EQ(c.onLinux.back(), '\n');
    EXPECT_EQ(c.mac.find("%d") == std::string::npos, c.onLinux.find("%d") == std::string::npos);
    const std::vector<std::string> mac = linesOf(c.mac), onLinux = linesOf(c.onLinux);
    ASSERT_EQ(mac.size(), onLinux.size());
    for (size_t i = 0; i < mac.size(); ++i) {
      const bool platformWords = mac[i].find("Quick Look") != std::string::npos ||
                                 mac[i].find("Finder") != std::string::npos ||
                                 mac[i].find("qlmanage") != std::string::npos;
      if (!platformWords) {
        EXPECT_EQ(onLinux[i], mac[i]) << "line " << i;
      }
    }
  }
#ifdef __APPLE__
  EXPECT_EQ(&sv::tool::kToolTexts, &kMacToolTexts);
#else
  EXPECT_EQ(&sv::tool::kToolTexts, &kLinuxToolTexts);
#endif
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
  EXPECT_EQ(run.out, std::string(sv::tool::kToolTexts.clearing) + sv::tool::kToolTexts.cleared);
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
    EXPECT_EQ(run.out, sv::tool::kToolTexts.clearing);
    EXPECT_EQ(run.err, cleanerFailed(c.status));
  }
}

}  // namespace
