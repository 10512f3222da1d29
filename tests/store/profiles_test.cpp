// Saving everything: Quill's configuration, the command entry, the saved
// profile files and their launchers.
#include "store/profiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>

#include "base/build_info.h"
#include "base/text.h"
#include "support/file_checks.h"
#include "support/launch_fixture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/ui_harness.h"

namespace pq {
namespace {

using pqtest::exists;
using pqtest::readFile;

constexpr const char* kKey = "sk-save-secret-abcdef0123";

// A home whose workspace path needs the classic escapes, a fake Quill, and a
// small stand-in for the running program.
class Save : public ::testing::Test {
 protected:
  Save() {
    home = t / "home";
    pqtest::makeDirs(home);
    pqtest::makeDirs(t / "bin");
    pqtest::writeScript(quill, "exit 0\n");
    pqtest::writeFile(t / "runner-source", "runner build", 0755);
  }

  App makeApp(UI& console) const {
    return App{.Home = home,
               .Root = home + "/.config/PineLarkQuill",
               .QuillHome = home + "/.quill",
               .Workspace = home + "/Documents/Pine<&>\"Lark",
               .OS = pq::OS("linux"),
               .UI = console};
  }

  Result<Saved> run(App& app, const std::string& base, const std::string& model = "gpt-5.4") {
    return save(app, quill, base, kKey, model, {.Runner = {.Source = t / "runner-source"}});
  }
  Result<Saved> run(const std::string& base, const std::string& model = "gpt-5.4") {
    App app = makeApp(ui.ui());
    return run(app, base, model);
  }

  std::string profileFile(const std::string& name) const {
    return home + "/.config/PineLarkQuill/profiles/" + name + ".json";
  }

  pqtest::TempDir t;
  std::string home;
  const std::string quill = t / "quill";
  pqtest::ScopedEnv env{{{"XDG_DATA_HOME", std::nullopt}, {"PATH", t / "bin"}}};
  pqtest::UIHarness ui{""};
};

TEST_F(Save, WritesTheSavedLinesProfilesAndLaunchers) {
  struct Case {
    const char* name;
    std::string base;
    std::string profile;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"primary line", std::string(build::primaryURL()), "pinelark", {"pinelark", "pinelark-backup"}},
      {"backup line", std::string(build::backupURL()), "pinelark-backup", {"pinelark", "pinelark-backup"}},
      {"custom service", "https://llm.example.com/api", "pinelark-custom", {"pinelark-custom"}},
  };
  const std::vector<std::string> all = {"pinelark", "pinelark-backup", "pinelark-custom"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pqtest::removeTree(home);
    pqtest::makeDirs(home);
    pqtest::UIHarness console("");
    App app = makeApp(console.ui());
    auto saved = run(app, c.base);
    ASSERT_TRUE(saved) << saved.error().text();
    EXPECT_EQ(saved->Profile, c.profile);

    std::vector<std::string> launchers;
    for (const std::string& line : all) {
      bool wanted = std::find(c.lines.begin(), c.lines.end(), line) != c.lines.end();
      EXPECT_EQ(exists(profileFile(line)), wanted) << line;
      if (!wanted) continue;
      EXPECT_EQ(readFile(profileFile(line)),
                "{\n"
                "  \"Profile\": \"" +
                    line +
                    "\",\n"
                    "  \"Executable\": \"" +
                    quill +
                    "\",\n"
                    "  \"QuillHome\": \"" +
                    home +
                    "/.quill\",\n"
                    "  \"Workspace\": \"" +
                    home +
                    "/Documents/Pine\\u003c\\u0026\\u003e\\\"Lark\",\n"
                    "  \"KeyFile\": \"\"\n"
                    "}");
      EXPECT_EQ(pqtest::fileMode(profileFile(line)), 0600);
      launchers.push_back(app.Root + "/launchers/" + launcherLabel(line) + ".sh");
      launchers.push_back(home + "/.local/share/applications/" + line + "-quill.desktop");
    }
    EXPECT_EQ(saved->Launchers, launchers);
    EXPECT_EQ(pqtest::fileMode(app.Workspace), 0700);
    EXPECT_TRUE(exists(home + "/.local/bin/quill"));
    EXPECT_TRUE(startsWith(console.output(), "默认配置：" + home + "/.quill/config.toml\n原配置备份：" + home +
                                                 "/.quill/pinelark-backups/"))
        << console.output();
    // The launchers call the runner copy, never the program that ran setup.
    EXPECT_TRUE(contains(readFile(launchers[0]), app.Root + "/programs/1.1.5-"));
  }
}

TEST_F(Save, SavingAgainKeepsOneBackupOfEachProfileAndLeavesOtherLinesAlone) {
  ASSERT_TRUE(run(std::string(build::primaryURL())));
  const std::string first = readFile(profileFile("pinelark"));
  ASSERT_TRUE(run(std::string(build::backupURL())));
  ASSERT_TRUE(run("https://llm.example.com"));

  for (const char* line : {"pinelark", "pinelark-backup"}) {
    SCOPED_TRACE(line);
    int backups = 0;
    for (const std::string& name : pqtest::listTree(home + "/.config/PineLarkQuill/profiles")) {
      if (!startsWith(name, std::string(line) + ".json.bak-")) continue;
      ++backups;
      EXPECT_EQ(name.size(), std::string(line).size() + 10 + 19) << name;
    }
    EXPECT_EQ(backups, 1);
  }
  EXPECT_EQ(readFile(profileFile("pinelark")), first);
  EXPECT_TRUE(exists(profileFile("pinelark-custom")));
}

TEST_F(Save, InvalidModelFailsBeforeAnythingIsMade) {
  for (const std::string model : {"gpt 5", "", "-x", "gpt-5\n"}) {
    SCOPED_TRACE(model);
    auto saved = run(std::string(build::primaryURL()), model);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text(), "模型 ID 无效");
    EXPECT_TRUE(pqtest::listTree(home).empty());
  }
}

// A start-up file the command step would refuse stops the save before its
// first file: no configuration, runner or record is left half-done.
TEST_F(Save, ARefusedStartupFileStopsTheSaveBeforeAnythingIsWritten) {
  ASSERT_EQ(::symlink((t / "gone").c_str(), (home + "/.zshrc").c_str()), 0);
  auto saved = run(std::string(build::primaryURL()));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text(), "无法更新终端 PATH：.zshrc（它是链接，指向的不是当前用户的普通文件）");
  EXPECT_EQ(pqtest::listTree(home), std::vector<std::string>{".zshrc"});
}

// A folder the save would write in that cannot be made or written stops the
// save before its first write: the home folder stays byte for byte.
TEST_F(Save, AFolderThatCannotBeWrittenStopsTheSaveBeforeAnyWrite) {
  struct Case {
    const char* name;
    std::function<void(App&, pqtest::ScopedEnv&)> arrange;
    std::string refused;  // the folder named
  };
  const std::string file = home + "/a-file";
  const std::vector<Case> cases = {
      {"ZDOTDIR below a file", [&](App&, pqtest::ScopedEnv& e) { e.set("ZDOTDIR", file + "/zdot"); }, file + "/zdot"},
      {"ZDOTDIR in /proc", [&](App&, pqtest::ScopedEnv& e) { e.set("ZDOTDIR", "/proc/self/zdot"); }, "/proc/self/zdot"},
      {"fish's folder below a file",
       [&](App&, pqtest::ScopedEnv& e) {
         pqtest::writeScript(t / "bin/fish", "exit 0\n");
         e.set("XDG_CONFIG_HOME", file);
       },
       file + "/fish/conf.d"},
      {"~/.local is a file", [&](App&, pqtest::ScopedEnv&) { pqtest::writeFile(home + "/.local", "", 0600); },
       home + "/.local/bin"},
      {"QuillHome below a file", [&](App& a, pqtest::ScopedEnv&) { a.QuillHome = file + "/quill"; }, file + "/quill"},
      {"QuillHome in /proc", [&](App& a, pqtest::ScopedEnv&) { a.QuillHome = "/proc/self/quill"; }, "/proc/self/quill"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pqtest::removeTree(home);
    pqtest::makeDirs(home);
    pqtest::writeFile(file, "mine", 0600);
    pqtest::writeFile(home + "/.bashrc", "alias ll='ls -l'\n", 0600);
    pqtest::ScopedEnv vars({{"ZDOTDIR", std::nullopt}, {"XDG_CONFIG_HOME", std::nullopt}});
    pqtest::UIHarness console("");
    App app = makeApp(console.ui());
    c.arrange(app, vars);
    std::map<std::string, std::string> before;
    for (const std::string& rel : pqtest::listTree(home))
      before[rel] = std::filesystem::is_regular_file(home + "/" + rel) ? readFile(home + "/" + rel) : "";

    auto saved = run(app, std::string(build::primaryURL()));
    ASSERT_FALSE(saved);
    EXPECT_TRUE(startsWith(saved.error().text(), "无法保存到 " + c.refused + "：")) << saved.error().text();
    EXPECT_EQ(pqtest::countOf(saved.error().text(), c.refused), 1u) << saved.error().text();  // named once
    std::map<std::string, std::string> after;
    for (const std::string& rel : pqtest::listTree(home))
      after[rel] = std::filesystem::is_regular_file(home + "/" + rel) ? readFile(home + "/" + rel) : "";
    EXPECT_EQ(after, before);
    ::unlink((t / "bin/fish").c_str());
  }
}

// The desktop is a convenience, not a folder the save needs: one that
// refuses our entries (macOS's privacy prompt answered "Don't Allow", a
// folder we cannot write) gets the line that says so, and everything else
// is saved.
TEST_F(Save, ADesktopThatRefusesItsEntriesCostsOnlyThem) {
  struct Case {
    const char* os;
    std::function<void()> refuse;
    std::vector<std::string> launchers;  // below home, of the primary line
  } cases[] = {
      {"linux",
       [&] {
         pqtest::makeDirs(home + "/.config");
         pqtest::writeFile(home + "/.config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"/proc/self\"\n", 0600);
       },
       {".config/PineLarkQuill/launchers/启动 Quill.sh", ".local/share/applications/pinelark-quill.desktop"}},
      {"darwin",
       [&] { ASSERT_EQ(::symlink("/proc/self", (home + "/Desktop").c_str()), 0); },
       {".config/PineLarkQuill/launchers/启动 Quill.command"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.os);
    pqtest::removeTree(home);
    pqtest::makeDirs(home);
    c.refuse();
    pqtest::UIHarness console("");
    App app = makeApp(console.ui());
    app.OS = pq::OS(c.os);
    auto saved = run(app, std::string(build::primaryURL()));
    ASSERT_TRUE(saved) << saved.error().text();
    EXPECT_EQ(pqtest::countOf(console.output(), "桌面无法写入，请使用上方启动入口目录。\n"), 2u) << console.output();
    // Each line's launchers, without a desktop entry.
    ASSERT_EQ(saved->Launchers.size(), 2 * c.launchers.size());
    for (size_t i = 0; i < c.launchers.size(); ++i) EXPECT_EQ(saved->Launchers[i], home + "/" + c.launchers[i]);
    EXPECT_TRUE(exists(home + "/.quill/config.toml"));
    EXPECT_TRUE(exists(home + "/.local/bin/quill"));
  }
}

// A failure after the first write ends with the cause, then a line that
// says what is saved and that the wizard completes the rest.
TEST_F(Save, AFailureWhileWritingSaysWhatIsSaved) {
  pqtest::UIHarness console("");
  App app = makeApp(console.ui());
  // The launchers folder is taken by a file: everything before it is saved.
  pqtest::makeDirs(app.Root);
  pqtest::writeFile(app.Root + "/launchers", "", 0600);
  auto saved = run(app, std::string(build::primaryURL()));
  ASSERT_FALSE(saved);
  const std::string text = saved.error().text();
  EXPECT_TRUE(endsWith(text, "\n已保存：Quill 默认配置和线路配置、quill 命令和终端 PATH。其余部分未完成，再次运行配置向导即可补全。"))
      << text;
  EXPECT_EQ(pqtest::countOf(text, "\n"), 1u);
  ASSERT_EQ(::unlink((app.Root + "/launchers").c_str()), 0);
  ASSERT_TRUE(run(app, std::string(build::primaryURL())));
}

TEST_F(Save, TheKeyOnlyReachesQuillsConfigurationFiles) {
  ASSERT_TRUE(run(std::string(build::primaryURL())));
  ASSERT_TRUE(run(std::string(build::primaryURL())));
  int keyFiles = 0;
  for (const std::string& rel : pqtest::listTree(t.path())) {
    const std::string path = t / rel;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (!contains(readFile(path), kKey)) continue;
    ++keyFiles;
    const std::string name = path.substr(path.rfind('/') + 1);
    EXPECT_TRUE(startsWith(rel, "home/.quill/")) << rel;
    EXPECT_TRUE(name == "config.toml" || endsWith(name, ".config.toml")) << rel;
    EXPECT_EQ(pqtest::fileMode(path), 0600) << rel;
  }
  EXPECT_GT(keyFiles, 3);  // the three files, plus their copies from the second save
  EXPECT_FALSE(contains(ui.output(), kKey));
}

// Two saves at once: the second waits for the first and then writes its
// whole save on top. After both, the files on disk are one run's whole
// save, and a run that reported success finds its own save there unless
// the other run said it waited for it.
TEST_F(Save, TwoSavesAtOnceNeverMixAndNeverUndoEachOther) {
  const std::string quills[] = {t / "quill-a", t / "quill-b"};
  const std::string keys[] = {"sk-run-a-0123456789", "sk-run-b-0123456789"};
  const std::string models[] = {"model-a", "model-b"};
  for (const auto& q : quills) pqtest::writeScript(q, "exit 0\n");
  // A memory file system where there is one: the forced writes of 400 saves
  // would otherwise take a minute, and they show nothing here.
  std::optional<pqtest::TempDir> shm;
  if (std::filesystem::is_directory("/dev/shm")) {
    pqtest::ScopedEnv inShm;
    inShm.set("PQ_TEST_TMP", "/dev/shm");
    shm.emplace();
    home = shm->path() + "/home";
    pqtest::makeDirs(home);
  }
  const std::string waitText = "另一个配置向导或启动入口正在保存配置，等它完成后继续……";
  int waited = 0;
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    pid_t pids[2];
    for (int run = 0; run < 2; ++run) {
      pids[run] = ::fork();
      ASSERT_GE(pids[run], 0);
      if (pids[run] != 0) continue;
      ::close(go[1]);
      pqtest::UIHarness console("");
      App app = makeApp(console.ui());
      char c;
      (void)!::read(go[0], &c, 1);
      auto saved = save(app, quills[run], std::string(build::primaryURL()), keys[run], models[run],
                        {.Runner = {.Source = t / "runner-source"}, .WaitNotice = std::chrono::milliseconds(0)});
      const bool said = contains(console.output(), waitText);
      ::_exit((saved ? 0 : 2) + (said ? 1 : 0));
    }
    ::close(go[0]);
    ::close(go[1]);  // both start now
    int codes[2];
    for (int run = 0; run < 2; ++run) {
      int status = 0;
      ASSERT_EQ(::waitpid(pids[run], &status, 0), pids[run]);
      ASSERT_TRUE(WIFEXITED(status));
      codes[run] = WEXITSTATUS(status);
    }
    // Which run each file on disk belongs to.
    auto owner = [&](const std::string& path, const std::string (&marks)[2]) {
      const std::string text = readFile(path);
      int found = -1;
      for (int run = 0; run < 2; ++run)
        if (contains(text, marks[run])) found = found == -1 ? run : 2;
      return found;
    };
    const int config = owner(home + "/.quill/config.toml", keys);
    ASSERT_TRUE(config == 0 || config == 1);
    EXPECT_EQ(owner(home + "/.quill/config.toml", models), config);
    EXPECT_EQ(owner(home + "/.quill/pinelark.config.toml", keys), config);
    EXPECT_EQ(owner(home + "/.quill/pinelark-backup.config.toml", keys), config);
    EXPECT_EQ(owner(profileFile("pinelark"), quills), config);
    EXPECT_EQ(owner(profileFile("pinelark-backup"), quills), config);
    EXPECT_EQ(owner(home + "/.config/PineLarkQuill/cli-command.json", quills), config);
    // The run whose save is not on disk was saved over whole: the last save
    // found it complete and copied it to its backups before writing.
    std::vector<std::string> backups = pqtest::listDir(home + "/.quill/pinelark-backups");
    ASSERT_FALSE(backups.empty());
    std::sort(backups.begin(), backups.end());
    const std::string last = home + "/.quill/pinelark-backups/" + backups.back();
    for (int run = 0; run < 2; ++run) {
      EXPECT_LT(codes[run], 2) << "run " << run << " failed";
      if (run == config) continue;
      EXPECT_EQ(owner(last + "/config.toml", keys), run);
      EXPECT_EQ(owner(last + "/pinelark.config.toml", keys), run);
    }
    waited += (codes[0] & 1) + (codes[1] & 1);
  }
  EXPECT_GT(waited, 0);
}

}  // namespace
}  // namespace pq
