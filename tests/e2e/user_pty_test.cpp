// The whole wizard on a terminal, keys sent as a person types them, and
// what the user does afterwards: start the launchers and the quill command
// in new shells.
#include <gtest/gtest.h>

#include <map>

#include "e2e/user_machine.h"

namespace {

using pqtest::kKey;
using pqtest::PtySession;
using pqtest::readFile;
using pqtest::UserMachine;

// Only system directories are on this PATH, so quill is found only where a test prepends tools/bin
// or where the program's own setup has placed it.
const std::string kSystemPath = "/usr/bin:/bin";
// Enter is sent as a carriage return, the byte a terminal delivers for the Enter key.
constexpr const char* kEnter = "\r";

// Every menu prints this hint while it waits for keys, so expecting it first keeps a key from
// arriving before the menu reads it.
constexpr const char* kHint = "↑/↓ 选择 · Enter 确认 · Esc 取消";

// Confirms the highlighted item of the next menu and checks the line that
// the menu leaves behind.
void confirm(PtySession& s, const std::string& leftBehind) {
  ASSERT_TRUE(s.expect(kHint)) << s.output();
  s.send(kEnter);
  // The check-marked line is what a menu leaves after it closes, so matching it proves the
  // highlighted default was the item expected.
  ASSERT_TRUE(s.expect("✓ " + leftBehind)) << s.output();
}

// The key is followed by Enter so the hidden prompt takes it as one finished entry.
void typeKey(PtySession& s) { s.sendHidden(std::string(kKey) + kEnter); }

// Goes through the whole wizard choosing every default, and "start now".
void walkThroughWizard(PtySession& s) {
  // Five menus and the key prompt come in this fixed order, and each call waits for the previous
  // step's output before sending anything.
  confirm(s, "开始部署：继续");
  confirm(s, "选择服务：PineLark（推荐）");
  confirm(s, "选择线路：主线路 · api.pinelark.test");
  ASSERT_TRUE(s.expect("粘贴 API Key（隐藏输入，粘贴后按回车；Ctrl+C 可取消）：")) << s.output();
  typeKey(s);
  ASSERT_TRUE(s.expect("连接检查通过。")) << s.output();
  confirm(s, "选择模型（当前 Key 可用）：gpt-5.5");
  ASSERT_TRUE(s.expect("=== 第 4 步：配置已保存，可以启动 ===")) << s.output();
  // The first item of the last menu is "start now", so confirming it hands over to Quill instead
  // of ending the wizard.
  confirm(s, "配置完成：现在启动 Quill CLI");
  ASSERT_TRUE(s.expect("正在启动 Quill；进入后直接输入需求。")) << s.output();
}

TEST(UserPty, StartNowRunsQuillInThisTerminal) {
  UserMachine m;
  // Quill on PATH through tools/bin lets the program run it in this same terminal.
  m.installQuillOutsideHome();
  PtySession s({PQ_TEST_BINARY}, m.env(m.tools() + "/bin:" + kSystemPath), m.home());
  // The attributes are taken before any menu runs so the test can check that every terminal mode
  // change is undone on exit.
  struct termios before = s.attributes();
  walkThroughWizard(s);
  EXPECT_EQ(s.wait(), 0) << s.output();
  EXPECT_TRUE(pqtest::sameTermios(before, s.attributes()));
  EXPECT_EQ(s.output().find(kKey), std::string::npos);
  EXPECT_EQ(s.output().find("\033[?1049h"), std::string::npos) << "menus draw inline";
  EXPECT_NE(s.output().find("当前终端已经能找到 quill，将继续使用本窗口。"), std::string::npos);
  // The fake quill's log shows it ran with no arguments, from Documents/PineLark-Quill under HOME,
  // with quill_home at ~/.quill and a terminal on stdin.
  EXPECT_EQ(readFile(m.quillLog()), "args=\ncwd=" + m.home() + "/Documents/PineLark-Quill\nquill_home=" + m.home() +
                                        "/.quill\nstdin_tty=yes\n");
}

TEST(UserPty, StartNowHandsOverToAShellThatFindsQuill) {
  UserMachine m;
  // An earlier installation in the data directory, not on PATH.
  std::string runtime = m.root() + "/runtimes/0.157.0-earlier";
  ::system(("mkdir -p '" + runtime + "' && tar -xzf '" PQ_FAKE_PACKAGE "' -C '" + runtime + "'").c_str());
  // With only system directories on PATH, the program has to use the runtime in the data directory
  // and reach the shell through ~/.local/bin.
  PtySession s({PQ_TEST_BINARY}, m.env(kSystemPath), m.home());
  struct termios before = s.attributes();
  walkThroughWizard(s);
  ASSERT_TRUE(s.expect("Quill 已退出；当前终端可直接输入 quill，输入 exit 返回安装窗口。")) << s.output();
  // Typed into the shell the program hands over to; command -v shows which quill PATH resolves,
  // next to QUILL_HOME.
  s.send("echo \"found=$(command -v quill) home=$QUILL_HOME\"\r");
  ASSERT_TRUE(s.expect("found=" + m.home() + "/.local/bin/quill home=" + m.home() + "/.quill")) << s.output();
  // Leaving the shell returns to the program, which must then end with status 0.
  s.send("exit\r");
  EXPECT_EQ(s.wait(), 0) << s.output();
  EXPECT_TRUE(pqtest::sameTermios(before, s.attributes()));
  EXPECT_NE(s.output().find("选择“现在启动”会在当前窗口直接进入 Quill，沿用当前用户和权限。"), std::string::npos);
  EXPECT_NE(readFile(m.quillLog()).find("stdin_tty=yes"), std::string::npos);
}

// Each service road on a terminal, every choice made with the keys a person
// presses, through to the saved configuration.
TEST(UserPty, EveryServiceRoadThroughTheMenus) {
  // The down-arrow escape moves the highlight one item.
  const std::string down = "\033[B";
  // A step waits for its text and then sends; an empty send only waits, and "KEY" types the key
  // through the hidden prompt.
  struct Step {
    std::string expect;
    std::string send;
  };
  // In the line-switch road the main host returns no text models, so the check fails; two downs
  // move from the highlighted "re-enter key" to the line switch.
  struct Road {
    const char* name;
    std::map<std::string, std::vector<std::string>> models;
    bool quillOnPath;
    std::vector<Step> steps;
    // Expected base URL without its /v1 suffix, provider and model, matched against config.toml.
    std::string base, provider, model;
  } roads[] = {
      {"backup line",
       {},
       true,
       {{kHint, kEnter},
        {"✓ 开始部署：继续", ""},
        {kHint, kEnter},
        {kHint, down + kEnter},
        {"✓ 选择线路：备用线路 · backup.pinelark.test", ""},
        {"粘贴 API Key", "KEY"},
        {kHint, kEnter},
        {"✓ 选择模型（当前 Key 可用）：gpt-5.5", ""},
        {kHint, down + kEnter},
        {"✓ 配置完成：稍后启动", ""}},
       "https://backup.pinelark.test",
       "pinelark-openai",
       "gpt-5.5"},
      {"line switch after a group outcome",
       {{"api.pinelark.test", {"gpt-image-1", "text-embedding-3"}}},
       true,
       {{kHint, kEnter},
        {kHint, kEnter},
        {kHint, kEnter},
        {"粘贴 API Key", "KEY"},
        {"当前 Key 没有返回 Quill 文本模型，请重新选择 Quill / OpenAI 分组。", ""},
        {"连接未完成，选择下一步", ""},
        {kHint, ""},
        {"› 重新输入 Key", down + down + kEnter},
        {"✓ 连接未完成，选择下一步：切换主 / 备用线路", ""},
        {"本次检查使用：https://backup.pinelark.test", ""},
        {"连接检查通过。", ""},
        {kHint, kEnter},
        {kHint, down + kEnter}},
       "https://backup.pinelark.test",
       "pinelark-openai",
       "gpt-5.5"},
      {"custom service",
       {{"custom.pinelark.test", {"gpt-image-1", "zeta-chat", "alpha-chat"}}},
       true,
       {{kHint, kEnter},
        {kHint, down + kEnter},
        {"✓ 选择服务：自定义 API 服务", ""},
        {"填写第三方 HTTPS API 地址（回车取消）：", std::string("https://custom.pinelark.test/v1") + kEnter},
        {"粘贴 API Key", "KEY"},
        {kHint, kEnter},
        {"✓ 选择模型（当前 Key 可用）：alpha-chat", ""},
        {kHint, down + kEnter}},
       "https://custom.pinelark.test",
       "pinelark-custom",
       "alpha-chat"},
      {"fresh machine",
       {},
       false,
       {{kHint, kEnter},
        {"未找到兼容的 Quill。", ""},
        {kHint, kEnter},
        {"✓ 缺少 CLI：下载并安装 Quill CLI", ""},
        {"Quill 安装完成并通过运行检查。", ""},
        {kHint, kEnter},
        {kHint, kEnter},
        {"粘贴 API Key", "KEY"},
        {kHint, kEnter},
        {kHint, down + kEnter}},
       "https://api.pinelark.test",
       "pinelark-openai",
       "gpt-5.5"},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    pqtest::FakeService service;
    for (const auto& [host, list] : road.models) service.models[host] = list;
    UserMachine m(service);
    // custom.pinelark.test is routed for every road, not only the custom one.
    m.site().route("custom.pinelark.test");
    if (road.quillOnPath) m.installQuillOutsideHome();
    PtySession s({PQ_TEST_BINARY}, m.env((road.quillOnPath ? m.tools() + "/bin:" : "") + kSystemPath), m.home());
    struct termios before = s.attributes();
    for (const auto& step : road.steps) {
      ASSERT_TRUE(s.expect(step.expect)) << step.expect << "\n" << s.output();
      if (step.send == "KEY") {
        typeKey(s);
      } else if (!step.send.empty()) {
        s.send(step.send);
      }
    }
    // Each road ends on the second item, "start later", so the program exits 0 and the fake quill
    // never writes its log.
    EXPECT_EQ(s.wait(), 0) << s.output();
    EXPECT_TRUE(pqtest::sameTermios(before, s.attributes()));
    EXPECT_EQ(s.output().find(kKey), std::string::npos);
    std::string config = readFile(m.home() + "/.quill/config.toml");
    EXPECT_NE(config.find("model = '" + road.model + "'"), std::string::npos) << config;
    EXPECT_NE(config.find("model_provider = '" + road.provider + "'"), std::string::npos) << config;
    EXPECT_NE(config.find("base_url = '" + road.base + "/v1'"), std::string::npos) << config;
    // rfind with position 0 is a starts-with test: the key may be stored only under ~/.quill.
    for (const auto& rel : m.filesHoldingKey()) EXPECT_EQ(rel.rfind(".quill/", 0), 0u) << rel;
    EXPECT_FALSE(pqtest::exists(m.quillLog())) << "Quill was not to be started";
  }
}

// SetUp runs the wizard once without a terminal, answering through stdin, so each test starts from
// a saved configuration with quill installed under tools/bin.
class AfterSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    quill_ = m_.installQuillOutsideHome();
    // tools/bin is on PATH only during setup; the tests afterwards use system directories alone
    // and rely on what setup recorded.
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
  // With the recorded quill deleted, the same launcher now fails, reports the moved location and
  // waits for Enter.
  PtySession s({"/bin/sh", launcher}, m_.env(kSystemPath), m_.home());
  ASSERT_TRUE(s.expect("Quill 位置已变化，请重新运行配置向导修复入口")) << s.output();
  ASSERT_TRUE(s.expect("启动未完成，请查看上方提示。按回车关闭窗口…")) << s.output();
  s.send(kEnter);
  // After Enter the launcher ends with status 1.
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
    // One line checks the command and exits, so wait() returns once the shell ends.
    s.send("echo \"at=$(command -v quill)\"; quill --version; exit\r");
    EXPECT_EQ(s.wait(), 0) << s.output();
    EXPECT_NE(s.output().find("at=" + m_.home() + "/.local/bin/quill"), std::string::npos) << s.output();
    EXPECT_NE(s.output().find("quill-cli 0.157.0"), std::string::npos) << s.output();
  }
}

}  // namespace
