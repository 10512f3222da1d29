// The program's command line and exit reporting, run as a user runs it.
#include <gtest/gtest.h>

#include "support/child.h"
#include "support/temp_dir.h"

namespace {

using pqtest::RunOptions;
using pqtest::runProgram;

TEST(Entry, VersionAloneNeedsNothing) {
  auto r = runProgram({PQ_TEST_BINARY, "--version"}, RunOptions{.env = {}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "pinelark-quill-setup 1.1.5\n");
  EXPECT_EQ(r.err, "");
}

TEST(Entry, VersionWithMoreArgumentsBuildsTheContextFirst) {
  auto r = runProgram({PQ_TEST_BINARY, "--version", "extra"}, RunOptions{.env = {"PATH=/usr/bin:/bin"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "未完成：无法确定主目录：没有设置 HOME 环境变量\n");

  pqtest::TempDir home;
  r = runProgram({PQ_TEST_BINARY, "--version", "extra"}, RunOptions{.env = pqtest::baseEnv(home.path())});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "pinelark-quill-setup 1.1.5\n");
}

TEST(Entry, BadLaunchArgumentsWriteNothing) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"launch"}, {"launch", "a", "b"}}) {
    SCOPED_TRACE(args.size());
    pqtest::TempDir home;
    std::vector<std::string> argv = {PQ_TEST_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = runProgram(argv, RunOptions{.env = pqtest::baseEnv(home.path())});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "未完成：启动参数无效\n");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(pqtest::listTree(home.path()).empty());
  }
}

TEST(Entry, ClosedOrEndedInputCancels) {
  for (bool closed : {true, false}) {
    SCOPED_TRACE(closed);
    pqtest::TempDir home;
    RunOptions o{.env = pqtest::baseEnv(home.path()), .input = "", .closedStdin = closed};
    auto r = runProgram({PQ_TEST_BINARY}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "未完成：已取消，未完成本次配置\n");
  }
}

TEST(Entry, UnknownFirstArgumentStartsTheWizard) {
  pqtest::TempDir home;
  auto r = runProgram({PQ_TEST_BINARY, "--help"}, RunOptions{.env = pqtest::baseEnv(home.path()), .input = "2\n"});
  EXPECT_NE(r.out.find("╭─ PineLark · Quill CLI 配置向导 ─╮"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "未完成：已取消，未完成本次配置\n");
}

TEST(Entry, GarbageInputNeverCrashes) {
  std::string garbage;
  for (int i = 0; i < 300000; ++i) garbage += static_cast<char>((i * 131) % 256);
  garbage += std::string(2 << 20, 'x');
  pqtest::TempDir home;
  auto r = runProgram({PQ_TEST_BINARY}, RunOptions{.env = pqtest::baseEnv(home.path()), .input = garbage});
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("未完成：", 0), 0u);
}

}  // namespace
