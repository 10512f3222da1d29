// The wizard of the built program with piped input: the texts of line mode,
// where it stops, and what it leaves behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/child.h"
#include "support/fake_quill.h"
#include "support/fake_service.h"
#include "support/loopback_site.h"
#include "support/temp_dir.h"

namespace {

using pqtest::RunOptions;
using pqtest::runProgram;

constexpr const char* kKey = "sk-demo-12345678";

class WizardLine : public ::testing::Test {
 protected:
  std::vector<std::string> env(bool withQuill = true) {
    auto e = pqtest::baseEnv(home_.path());
    if (withQuill) {
      ::mkdir((home_ / "bin").c_str(), 0700);
      pqtest::writeFile(home_ / "bin/quill", pqtest::kCompatibleQuill, 0755);
      for (auto& v : e)
        if (v.rfind("PATH=", 0) == 0) v = "PATH=" + (home_ / "bin") + ":/usr/bin:/bin";
    }
    return e;
  }
  pqtest::RunResult run(const std::string& input, std::vector<std::string> e) {
    return runProgram({PQ_TEST_BINARY}, RunOptions{.env = std::move(e), .input = input});
  }
  pqtest::TempDir home_;
};

TEST_F(WizardLine, NoAtTheStartLooksForNothingAndWritesNothing) {
  auto r = run("2\n", env(false));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "未完成：已取消，未完成本次配置\n");
  EXPECT_TRUE(r.out.ends_with("安装在当前用户目录；先备份再合并默认配置，保留已有 MCP、权限和 auth.json。\n开始部署"))
      << r.out;
  EXPECT_EQ(pqtest::listTree(home_.path()), std::vector<std::string>{});
}

TEST_F(WizardLine, ListsArePrintedBeforeTheirPrompts) {
  auto r = run("1\n1\n2\n", env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "未完成：已取消，未完成本次配置\n");
  EXPECT_NE(r.out.find("\n=== 第 1 步：检查 Quill ===\n已有可用 Quill，直接复用。\n"
                       "\n选择服务：1) PineLark（默认）  2) 自己的第三方服务（高级）  0) 取消\n输入编号 [默认 1]："
                       "1) 主线路（默认）  2) 备用线路\n选择线路 [默认 1]：\n=== 第 2 步：填写 Key，检查连接 ===\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("\x1b"), std::string::npos);
}

TEST_F(WizardLine, CustomAddressMustBeHttps) {
  auto r = run("1\n2\nhttp://llm.example.com/v1\n\n", env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "未完成：已取消，未完成本次配置\n");
  EXPECT_TRUE(
      r.out.ends_with("填写第三方 HTTPS API 地址（回车取消）：地址格式不正确，请重新填写。\n"
                      "填写第三方 HTTPS API 地址（回车取消）："))
      << r.out;
  EXPECT_FALSE(pqtest::exists(home_ / ".quill/config.toml"));
}

TEST_F(WizardLine, EmptyFinalAnswerStartsQuill) {
  pqtest::LoopbackSite site(pqtest::FakeService{}.handler());
  auto e = env();
  for (const auto& v : site.childEnv()) e.push_back(v);
  auto r = run(std::string("\n\n\n") + kKey + "\n\n\n", e);
  EXPECT_NE(r.out.find("模型：gpt-5.5\n线路：https://api.pinelark.test\n"), std::string::npos) << r.out;
  // Quill itself needs a terminal, which a piped run may not have; the
  // launch has begun all the same.
  EXPECT_NE(
      r.out.find("1) 现在启动  2) 稍后使用启动入口\n选择下一步 [回车启动]：正在启动 Quill；进入后直接输入需求。\n"),
      std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find(kKey), std::string::npos);
  EXPECT_EQ(r.err.find(kKey), std::string::npos);
}

TEST_F(WizardLine, EndOfInputAtTheFinalQuestionKeepsWhatWasSaved) {
  pqtest::LoopbackSite site(pqtest::FakeService{}.handler());
  auto e = env();
  for (const auto& v : site.childEnv()) e.push_back(v);
  auto r = run(std::string("1\n1\n2\n") + kKey + "\n2\n", e);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "未完成：已取消，未完成本次配置\n");
  EXPECT_NE(r.out.find("模型：gpt-5.4\n线路：https://backup.pinelark.test\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("QUILL-RAN"), std::string::npos);
  EXPECT_TRUE(pqtest::exists(home_ / ".quill/config.toml"));
}

}  // namespace
