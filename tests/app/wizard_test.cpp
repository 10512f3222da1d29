// The setup wizard in-process: a hand-built context over a temporary home,
// a scripted service check and a stand-in Quill.
#include "app/wizard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/error.h"
#include "context/app.h"
#include "support/fake_quill.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/ui_harness.h"

namespace {

using pqtest::ScopedEnv;
using pqtest::TempDir;

constexpr const char* kKey = "sk-wizard-secret-0123";
constexpr const char* kPrimary = "https://api.pinelark.test";
constexpr const char* kBackup = "https://backup.pinelark.test";

void makeDirs(const std::string& path) {
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
    ::mkdir(path.substr(0, at).c_str(), 0700);
  ::mkdir(path.c_str(), 0700);
}

void writeQuill(const std::string& path, const std::string& script = pqtest::kCompatibleQuill) {
  makeDirs(path.substr(0, path.rfind('/')));
  pqtest::writeFile(path, script, 0755);
}

// Text after `from` that holds all of `parts` in this order.
bool inOrder(const std::string& text, const std::vector<std::string>& parts) {
  size_t at = 0;
  for (const auto& p : parts) {
    at = text.find(p, at);
    if (at == std::string::npos) return false;
    at += p.size();
  }
  return true;
}

class Wizard : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_ / "home";
    makeDirs(home_);
    env_.set("HOME", home_)
        .set("PATH", "/usr/bin:/bin")
        .set("TMPDIR", tmp_.path())
        .unset("QUILL_HOME")
        .unset("PINELARK_QUILL_ROOT")
        .unset("XDG_CONFIG_HOME")
        .unset("XDG_DATA_HOME");
  }

  struct Run {
    pq::Status status;
    std::string out;
    std::vector<std::string> checked;  // "base key" of each check
    bool needsRefresh = false;
  };

  Run run(const std::string& input, std::string os = "linux",
          std::vector<std::string> models = {"gpt-5.4", "gpt-5.5"}) {
    pqtest::UIHarness h(input);
    pq::App app{
        .Home = home_,
        .Root = home_ + "/.config/PineLarkQuill",
        .QuillHome = home_ + "/.quill",
        .Workspace = home_ + "/Documents/PineLark-Quill",
        .OS = pq::OS(os),
        .Arch = "amd64",
        .UI = h.ui(),
        .check = {},
    };
    Run r;
    app.check = [&](std::string_view base, std::string_view key) {
      r.checked.push_back(std::string(base) + " " + std::string(key));
      return pq::Access{.OK = true, .Kind = pq::AccessKind::Ok, .Models = models};
    };
    r.status = pq::configure(app);
    r.out = h.output();
    r.needsRefresh = app.NeedsTerminalRefresh;
    return r;
  }

  TempDir tmp_;
  std::string home_;
  ScopedEnv env_;
};

TEST_F(Wizard, CompleteRunInLineMode) {
  writeQuill(home_ + "/bin/quill");
  env_.set("PATH", home_ + "/bin:/usr/bin:/bin");
  Run r = run(std::string("1\n1\n2\n") + kKey + "\n\n2\n");
  ASSERT_TRUE(r.status) << r.status.error().text() << "\n" << r.out;
  EXPECT_EQ(r.checked, std::vector<std::string>{std::string(kBackup) + " " + kKey});
  EXPECT_EQ(r.out.find(kKey), std::string::npos);
  EXPECT_TRUE(
      inOrder(r.out, {"\n╭─ PineLark · Quill CLI 配置向导 ─╮\n  https://www.pinelark.test\n  Linux · x64 · v1.1.5\n"
                      "╰───────────────────────────────╯\n当前运行身份：",
                      "开始部署", "\n=== 第 1 步：检查 Quill ===\n已有可用 Quill，直接复用。\n",
                      "\n选择服务：1) PineLark（默认）  2) 自己的第三方服务（高级）  0) 取消\n输入编号 [默认 1]：",
                      "1) 主线路（默认）  2) 备用线路\n选择线路 [默认 1]：", "=== 第 2 步", "=== 第 3 步",
                      "1) gpt-5.5（默认）", "默认配置：",
                      "\n=== 第 4 步：配置已保存，可以启动 ===\n"
                      "模型：gpt-5.5\n线路：https://backup.pinelark.test\n"
                      "Key 与模型列表检查通过；尚未发起收费模型调用。\n"
                      "当前终端已经能找到 quill，将继续使用本窗口。\n",
                      "启动入口：", "工作文件夹：" + home_ + "/Documents/PineLark-Quill\n", "无桌面环境时",
                      "1) 现在启动  2) 稍后使用启动入口\n选择下一步 [回车启动]："}))
      << r.out;
  EXPECT_TRUE(pqtest::exists(home_ + "/.config/PineLarkQuill/profiles/pinelark-backup.json"));
  EXPECT_TRUE(pqtest::exists(home_ + "/.quill/config.toml"));
}

// The summary promises new terminals the command only when the PATH blocks
// were written; another tool's ~/.local/bin/quill stops them.
TEST_F(Wizard, SummarySaysNewTerminalsLoadTheCommandOnlyWhenTheyWill) {
  writeQuill(home_ + "/bin/quill");
  env_.set("PATH", home_ + "/bin:/usr/bin:/bin");
  const std::string loads = "以后打开的 Bash / Zsh 终端会自动加载命令";
  for (bool foreign : {false, true}) {
    SCOPED_TRACE(foreign ? "another tool's command entry" : "ours");
    pqtest::removeTree(home_ + "/.local");
    if (foreign) {
      makeDirs(home_ + "/.local/bin");
      pqtest::writeFile(home_ + "/.local/bin/quill", "#!/bin/sh\necho other\n", 0700);
    }
    Run r = run(std::string("1\n1\n1\n") + kKey + "\n\n2\n");
    ASSERT_TRUE(r.status) << r.status.error().text();
    if (foreign) {
      EXPECT_EQ(r.out.find(loads), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("\n备用入口会切换默认线路。\n"), std::string::npos) << r.out;
      EXPECT_EQ(pqtest::readFile(home_ + "/.local/bin/quill"), "#!/bin/sh\necho other\n");
    } else {
      EXPECT_NE(r.out.find("\n备用入口会切换默认线路；" + loads + "。\n"), std::string::npos) << r.out;
    }
  }
}

TEST_F(Wizard, TerminalRefreshFollowsWhatPathFinds) {
  struct Case {
    const char* name;
    bool quillOnPath;       // a stand-in on PATH
    bool brokenOnPath;      // ... that fails the probes
    bool commandDirOnPath;  // Home/.local/bin on PATH
    bool refresh;
  } cases[] = {
      {"installed runtime, nothing on PATH", false, false, false, true},
      {"installed runtime, command directory on PATH", false, false, true, false},
      {"PATH leads to the very Quill found", true, false, false, false},
      {"PATH leads to another, broken Quill", true, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    home_ = dir / "home";
    makeDirs(home_);
    env_.set("HOME", home_);
    writeQuill(home_ + "/.config/PineLarkQuill/runtimes/9.9.9/bin/quill");
    std::string path = "/usr/bin:/bin";
    if (c.quillOnPath) {
      writeQuill(home_ + "/bin/quill", c.brokenOnPath ? "#!/bin/sh\nexit 3\n" : pqtest::kCompatibleQuill);
      path = home_ + "/bin:" + path;
    }
    if (c.commandDirOnPath) path += ":" + home_ + "/.local/bin";
    env_.set("PATH", path);
    Run r = run(std::string("1\n1\n1\n") + kKey + "\n1\n2\n");
    ASSERT_TRUE(r.status) << r.status.error().text() << "\n" << r.out;
    EXPECT_EQ(r.needsRefresh, c.refresh);
    EXPECT_NE(r.out.find(c.refresh ? "选择“现在启动”会在当前窗口直接进入 Quill，沿用当前用户和权限。\n"
                                   : "当前终端已经能找到 quill，将继续使用本窗口。\n"),
              std::string::npos);
  }
}

TEST_F(Wizard, CancelsAndRefusals) {
  writeQuill(home_ + "/bin/quill");
  env_.set("PATH", home_ + "/bin:/usr/bin:/bin");
  struct Case {
    const char* name;
    std::string input;
    bool stepOne;  // step 1 ran
    int addressRefusals;
  } cases[] = {
      {"no at the start", "2\n", false, 0},
      {"end of input at the start", "", false, 0},
      {"service 0", "1\n0\n", true, 0},
      {"end of input at the line", "1\n1\n", true, 0},
      {"empty custom address", "1\n2\n\n", true, 0},
      {"plain http address asked again", "1\n2\nhttp://llm.example.com\nftp://x\n\n", true, 2},
      {"model Q", std::string("1\n1\n1\n") + kKey + "\nQ\n", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Run r = run(c.input);
    ASSERT_FALSE(r.status);
    EXPECT_TRUE(r.status.error().is(pq::errCancelled()));
    EXPECT_EQ(r.out.find("第 1 步") != std::string::npos, c.stepOne);
    size_t refusals = 0;
    for (size_t at = r.out.find("地址格式不正确，请重新填写。\n"); at != std::string::npos;
         at = r.out.find("地址格式不正确，请重新填写。\n", at + 1))
      ++refusals;
    EXPECT_EQ(refusals, static_cast<size_t>(c.addressRefusals));
    EXPECT_FALSE(pqtest::exists(home_ + "/.quill/config.toml"));
    EXPECT_FALSE(pqtest::exists(home_ + "/.local/bin/quill"));
  }
}

TEST_F(Wizard, NothingIsLookedForBeforeTheUserAgrees) {
  Run r = run("2\n");
  ASSERT_FALSE(r.status);
  EXPECT_EQ(pqtest::listTree(home_), std::vector<std::string>{});
  EXPECT_TRUE(r.checked.empty());
}

// Quill must call the very service the key was checked against: the
// address is normalised once, and what was checked is what is saved.
TEST_F(Wizard, CustomAddressIsCheckedAndSavedAsOne) {
  writeQuill(home_ + "/bin/quill");
  env_.set("PATH", home_ + "/bin:/usr/bin:/bin");
  struct Case {
    const char* typed;
    const char* checked;
  } cases[] = {
      {"https://llm.example.com/v1/", "https://llm.example.com"},
      {"https://llm.example.com/v1/v1", "https://llm.example.com/v1"},
      {" https://llm.example.com/openai// ", "https://llm.example.com/openai"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    Run r = run(std::string("1\n2\nhttp://x.test\n") + c.typed + "\n" + kKey + "\n\n2\n");
    ASSERT_TRUE(r.status) << r.status.error().text();
    EXPECT_EQ(r.checked, std::vector<std::string>{std::string(c.checked) + " " + kKey});
    EXPECT_TRUE(inOrder(r.out, {"填写第三方 HTTPS API 地址（回车取消）：地址格式不正确，请重新填写。\n"
                                "填写第三方 HTTPS API 地址（回车取消）：",
                                std::string("线路：") + c.checked + "\n"}));
    EXPECT_TRUE(pqtest::exists(home_ + "/.config/PineLarkQuill/profiles/pinelark-custom.json"));
    const std::string config = pqtest::readFile(home_ + "/.quill/pinelark-custom.config.toml");
    EXPECT_NE(config.find(std::string("base_url = '") + c.checked + "/v1'"), std::string::npos) << config;
  }
}

TEST_F(Wizard, OtherSystemsAreRefusedAfterTheBanner) {
  Run r = run("1\n", "windows");
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().text(), "请使用 Windows 专用配置包");
  EXPECT_NE(r.out.find("  windows / amd64 · v1.1.5\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("当前运行身份"), std::string::npos);
  EXPECT_EQ(pqtest::listTree(home_), std::vector<std::string>{});
}

// A home directory that does not exist is named at the start and never
// made, nor any folder above it.
TEST_F(Wizard, AMissingHomeStopsTheRunAtTheStart) {
  writeQuill(tmp_ / "bin/quill");
  env_.set("PATH", tmp_ / "bin:/usr/bin:/bin");
  home_ = tmp_ / "gone/home";
  env_.set("HOME", home_);
  Run r = run("1\n1\n1\n" + std::string(kKey) + "\n\n2\n");
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().text(), "主目录 " + home_ + " 不存在；请先创建它，或把 HOME 设为已有的目录后重新运行。");
  EXPECT_EQ(r.out.find("第 1 步"), std::string::npos);
  EXPECT_FALSE(pqtest::exists(tmp_ / "gone"));
}

TEST(PlatformLabel, KnownTargetsAndTheRest) {
  struct Case {
    const char* os;
    const char* arch;
    const char* label;
  } cases[] = {
      {"linux", "amd64", "Linux · x64"},           {"linux", "arm64", "Linux · ARM64"},
      {"darwin", "amd64", "macOS · Intel (x64)"},  {"darwin", "arm64", "macOS · Apple Silicon (ARM64)"},
      {"freebsd", "riscv64", "freebsd / riscv64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(pq::platformLabel(pq::OS(c.os), c.arch), c.label);
  }
}

TEST(Summary, LaunchersAndPlatformLines) {
  struct Case {
    const char* name;
    std::string os;
    bool refresh;
    std::vector<std::string> launchers;
    std::string want;  // everything between the fixed opening and the work folder
  } cases[] = {
      {"script path with a quote",
       "linux",
       false,
       {"/home/o'neil/PineLark Quill.sh", "/home/o'neil/.local/share/applications/pinelark.desktop"},
       "当前终端已经能找到 quill，将继续使用本窗口。\n"
       "备用入口会切换默认线路；以后打开的 Bash / Zsh 终端会自动加载命令。\n"
       "启动入口：/home/o'neil/PineLark Quill.sh\n"
       "终端启动命令：sh '/home/o'\"'\"'neil/PineLark Quill.sh'\n"
       "启动入口：/home/o'neil/.local/share/applications/pinelark.desktop\n"},
      {"macOS with refresh",
       "darwin",
       true,
       {"/Users/a/PineLark.command"},
       "选择“现在启动”会在当前窗口直接进入 Quill，沿用当前用户和权限。\n"
       "备用入口会切换默认线路；以后打开的 Bash / Zsh 终端会自动加载命令。\n"
       "启动入口：/Users/a/PineLark.command\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pqtest::UIHarness h("");
    pq::App app{.Home = "/h", .Workspace = "/h/Documents/PineLark-Quill", .OS = pq::OS(c.os), .Arch = "arm64", .UI = h.ui()};
    app.NeedsTerminalRefresh = c.refresh;
    pq::printSummary(app, "gpt-5.5", kPrimary, pq::Saved{.Launchers = c.launchers, .CommandInstalled = true});
    std::string linux =
        c.os == "linux" ? "无桌面环境时，直接在终端运行上方 .sh 启动入口即可；新终端也可直接输入 quill。\n" : "";
    EXPECT_EQ(h.output(),
              "\n=== 第 4 步：配置已保存，可以启动 ===\n"
              "模型：gpt-5.5\n线路：https://api.pinelark.test\n"
              "Key 与模型列表检查通过；尚未发起收费模型调用。\n" +
                  c.want +
                  "工作文件夹：/h/Documents/PineLark-Quill\n"
                  "启动后直接输入需求。首次信任目录时，请核对目录；连接失败可使用备用入口。\n" +
                  linux + "1) 现在启动  2) 稍后使用启动入口\n");
  }
}

}  // namespace
