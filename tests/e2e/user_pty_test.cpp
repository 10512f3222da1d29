// The whole wizard on a terminal, keys sent as a person types them, and
// what the user does afterwards: start the launchers and the quill command
// in new shells.
#include <gtest/gtest.h>

#include "e2e/user_machine.h"

namespace {

using pqtest::kKey;
using pqtest::PtySession;
using pqtest::readFile;
using pqtest::UserMachine;

const std::string kSystemPath = "/usr/bin:/bin";
constexpr const char* kEnter = "\r";

constexpr const char* kHint = "↑/↓ 选择 · Enter 确认 · Esc 取消";

// Confirms the highlighted item of the next menu and checks the line that
// the menu leaves behind.
void confirm(PtySession& s, const std::string& leftBehind) {
  ASSERT_TRUE(s.expect(kHint)) << s.output();
  s.send(kEnter);
  ASSERT_TRUE(s.expect("✓ " + leftBehind)) << s.output();
}

// Goes through the whole wizard choosing every default, and "start now".
void walkThroughWizard(PtySession& s) {
  confirm(s, "开始部署：继续");
  confirm(s, "选择服务：PineLark（推荐）");
  confirm(s, "选择线路：主线路 · api.pinelark.test");
  ASSERT_TRUE(s.expect("粘贴 API Key（隐藏输入，粘贴后按回车；Ctrl+C 可取消）：")) << s.output();
  s.send(std::string(kKey) + kEnter);
  ASSERT_TRUE(s.expect("连接检查通过。")) << s.output();
  confirm(s, "选择模型（当前 Key 可用）：gpt-5.5");
  ASSERT_TRUE(s.expect("=== 第 4 步：配置已保存，可以启动 ===")) << s.output();
  confirm(s, "配置完成：现在启动 Quill CLI");
  ASSERT_TRUE(s.expect("正在启动 Quill；进入后直接输入需求。")) << s.output();
}

TEST(UserPty, StartNowRunsQuillInThisTerminal) {
  UserMachine m;
  m.installQuillOutsideHome();
  PtySession s({PQ_TEST_BINARY}, m.env(m.tools() + "/bin:" + kSystemPath), m.home());
  struct termios before = s.attributes();
  walkThroughWizard(s);
  EXPECT_EQ(s.wait(), 0) << s.output();
  EXPECT_TRUE(pqtest::sameTermios(before, s.attributes()));
  EXPECT_EQ(s.output().find(kKey), std::string::npos);
  EXPECT_EQ(s.output().find("\033[?1049h"), std::string::npos) << "menus draw inline";
  EXPECT_NE(s.output().find("当前终端已经能找到 quill，将继续使用本窗口。"), std::string::npos);
  EXPECT_EQ(readFile(m.quillLog()), "args=\ncwd=" + m.home() + "/Documents/PineLark-Quill\nquill_home=" + m.home() +
                                        "/.quill\nstdin_tty=yes\n");
}

TEST(UserPty, StartNowHandsOverToAShellThatFindsQuill) {
  UserMachine m;
  // An earlier installation in the data directory, not on PATH.
  std::string runtime = m.root() + "/runtimes/0.157.0-earlier";
  ::system(("mkdir -p '" + runtime + "' && tar -xzf '" PQ_FAKE_PACKAGE "' -C '" + runtime + "'").c_str());
  PtySession s({PQ_TEST_BINARY}, m.env(kSystemPath), m.home());
  struct termios before = s.attributes();
  walkThroughWizard(s);
  ASSERT_TRUE(s.expect("Quill 已退出；当前终端可直接输入 quill，输入 exit 返回安装窗口。")) << s.output();
  s.send("echo \"found=$(command -v quill) home=$QUILL_HOME\"\r");
  ASSERT_TRUE(s.expect("found=" + m.home() + "/.local/bin/quill home=" + m.home() + "/.quill")) << s.output();
  s.send("exit\r");
  EXPECT_EQ(s.wait(), 0) << s.output();
  EXPECT_TRUE(pqtest::sameTermios(before, s.attributes()));
  EXPECT_NE(s.output().find("选择“现在启动”会在当前窗口直接进入 Quill，沿用当前用户和权限。"), std::string::npos);
  EXPECT_NE(readFile(m.quillLog()).find("stdin_tty=yes"), std::string::npos);
}

class AfterSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    quill_ = m_.installQuillOutsideHome();
    auto r = m_.runPiped(std::string("1\n1\n1\n") + kKey + "\n\n2\n", m_.tools() + "/bin:" + kSystemPath);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  UserMachine m_;
  std::string quill_;
};

TEST_F(AfterSetup, LauncherStartsQuillAndWaitsOnlyAfterAFailure) {
  const std::string launcher = m_.root() + "/launchers/启动 Quill（备用线路）.sh";
  {
    PtySession s({"/bin/sh", launcher}, m_.env(kSystemPath), m_.home());
    EXPECT_EQ(s.wait(), 0) << s.output();
    EXPECT_NE(readFile(m_.quillLog()).find("quill_home=" + m_.home() + "/.quill"), std::string::npos);
    EXPECT_EQ(s.output().find("按回车关闭窗口"), std::string::npos);
  }
  // The backup launcher made the backup line the default.
  EXPECT_NE(readFile(m_.home() + "/.quill/config.toml").find("https://backup.pinelark.test/v1"), std::string::npos);

  ::unlink(quill_.c_str());
  PtySession s({"/bin/sh", launcher}, m_.env(kSystemPath), m_.home());
  ASSERT_TRUE(s.expect("Quill 位置已变化，请重新运行配置向导修复入口")) << s.output();
  ASSERT_TRUE(s.expect("启动未完成，请查看上方提示。按回车关闭窗口…")) << s.output();
  s.send(kEnter);
  EXPECT_EQ(s.wait(), 1);
}

TEST_F(AfterSetup, NewShellsFindTheQuillCommand) {
  struct Shell {
    std::vector<std::string> argv;
  } shells[] = {{{"/bin/bash", "-i"}}, {{"/bin/dash", "-l", "-i"}}, {{"/bin/sh", "-l", "-i"}}};
  for (const auto& sh : shells) {
    SCOPED_TRACE(sh.argv[0] + " " + sh.argv[1]);
    std::vector<std::string> env = m_.env(kSystemPath);
    env.push_back("PS1=$ ");
    PtySession s(sh.argv, env, m_.home());
    s.send("echo \"at=$(command -v quill)\"; quill --version; exit\r");
    EXPECT_EQ(s.wait(), 0) << s.output();
    EXPECT_NE(s.output().find("at=" + m_.home() + "/.local/bin/quill"), std::string::npos) << s.output();
    EXPECT_NE(s.output().find("quill-cli 0.157.0"), std::string::npos) << s.output();
  }
}

}  // namespace
