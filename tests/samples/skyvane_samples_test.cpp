#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

using sv::test::ProgramRun;
using sv::test::runProgram;
using sv::test::TempDir;

const std::string kUsage =
    "usage: skyvane-samples [--full] OUTDIR\n"
    "\n"
    "  --full   add full-size frames for the benchmarks\n"
    "  --help   this text\n";

// Runs the generator from inside dir, so a folder it makes of an argument lands there.
ProgramRun runIn(const std::string& dir, const std::vector<std::string>& args) {
  std::vector<std::string> shellArgs = {"-c", "cd \"$1\" && shift && exec \"$@\"", "sh", dir,
                                        SV_SAMPLES_PATH};
  shellArgs.insert(shellArgs.end(), args.begin(), args.end());
  return runProgram("/bin/sh", shellArgs);
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(SkyvaneSamples, OptionsAreNeverTakenForTheFolder) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int exitCode;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"help", {"--help"}, 0, kUsage, ""},
      {"short help", {"-h"}, 0, kUsage, ""},
      {"help after a folder", {"out", "--help"}, 0, kUsage, ""},
      {"help with full", {"--full", "--help"}, 0, kUsage, ""},
      {"no folder", {}, 2, "", kUsage},
      {"only full", {"--full"}, 2, "", kUsage},
      {"empty folder name", {""}, 2, "", kUsage},
      {"mistyped option",
       {"--ful", "out"},
       2,
       "",
       "skyvane-samples: unknown option --ful\n" + kUsage},
      {"single-dash option", {"-full"}, 2, "", "skyvane-samples: unknown option -full\n" + kUsage},
      {"two folders",
       {"out", "more"},
       2,
       "",
       "skyvane-samples: one output folder only, not out and more\n" + kUsage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const ProgramRun run = runIn(dir.path(), c.args);
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    EXPECT_TRUE(entries(dir.path()).empty()) << "nothing is written";
  }
}

TEST(SkyvaneSamples, WritesIntoTheFolderNamed) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string folder;
  };
  const Case cases[] = {
      {"plain folder", {"out"}, "out"},
      // After "--" a name that looks like an option is still a folder.
      {"dashed folder after the end of options", {"--", "--help"}, "--help"},
      {"a lone dash is a folder", {"-"}, "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const ProgramRun run = runIn(dir.path(), c.args);
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, c.folder + "\n");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{c.folder});
    const std::vector<std::string> written = entries(dir / c.folder);
    for (const char* name :
         {"m42_mono_u16.fits", "m42_mono_u16.xisf", "orion_project.lmproj", "light_.seq"})
      EXPECT_NE(std::find(written.begin(), written.end(), name), written.end()) << name;
    EXPECT_EQ(std::find(written.begin(), written.end(), "full_mono_u16_6000x4000.fits"),
              written.end())
        << "full-size frames only with --full";
  }
}

}  // namespace
