// Apply: profile files, the default config.toml, backups, compare-before-write
// and rollback, on a real temporary QuillHome.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <map>

#include "base/build_info.h"
#include "configwriter/configwriter.h"
#include "configwriter/document.h"
#include "configwriter/messages.h"
#include "support/file_checks.h"
#include "support/pattern.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace pq::configwriter {
namespace {

namespace fs = std::filesystem;
using pqtest::exists;
using pqtest::readFile;
using pqtest::writeFile;

const std::string kPrimary(build::primaryURL());
const std::string kBackup(build::backupURL());
constexpr const char* kKey = "sk-test-key-0001";
constexpr const char* kModel = "gpt-5.4";

// Every regular file under a directory, by relative path, with its bytes.
using Tree = std::map<std::string, std::string>;

Tree snapshot(const std::string& dir) {
  Tree tree;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file(ec) && !it->is_symlink(ec))
      tree[fs::relative(it->path(), dir).string()] = readFile(it->path());
  }
  return tree;
}

std::vector<std::string> backupDirs(const std::string& home) {
  std::vector<std::string> dirs;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(home + "/pinelark-backups", ec)) dirs.push_back(e.path().string());
  std::sort(dirs.begin(), dirs.end());
  return dirs;
}

toml::table parseFile(const std::string& path) {
  auto doc = parseConfig(readFile(path));
  EXPECT_TRUE(doc.has_value()) << path;
  return doc ? std::move(*doc) : toml::table{};
}

// model, provider ID, base_url and key that a written document names.
struct Named {
  std::string model, id, baseURL, key;
};

Named named(const std::string& path) {
  toml::table doc = parseFile(path);
  Named n{doc["model"].value_or(""), doc["model_provider"].value_or(""), "", ""};
  n.baseURL = doc["model_providers"][n.id]["base_url"].value_or("");
  n.key = doc["model_providers"][n.id]["experimental_bearer_token"].value_or("");
  return n;
}

class ApplyTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("HOME", tmp_.path()); }

  Request configure(std::string base, std::string key = kKey, std::string model = kModel) const {
    return Request{.QuillHome = home,
                   .BaseURL = std::move(base),
                   .Key = std::move(key),
                   .Model = std::move(model),
                   .Action = pq::configwriter::ApplyAction::Configure,
                   .Profile = ""};
  }
  Request switchTo(std::string profile) const {
    return Request{.QuillHome = home, .BaseURL = "", .Key = "", .Model = "", .Action = pq::configwriter::ApplyAction::Switch, .Profile = profile};
  }
  std::string file(const std::string& name) const { return home + "/" + name; }

  pqtest::TempDir tmp_;
  pqtest::ScopedEnv env_;
  const std::string home = tmp_.path() + "/deep/.quill";
};

TEST_F(ApplyTest, ConfigureOnAnEmptyHomeWritesBothLines) {
  struct Case {
    const char* name;
    std::string base;
    const char* profile;
    std::string configBase;
  };
  const Case cases[] = {
      {"primary line", kPrimary, "pinelark", kPrimary},
      {"backup line", kBackup, "pinelark-backup", kBackup},
      {"primary line with blanks and a slash", " " + kPrimary + "/ ", "pinelark", kPrimary},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pqtest::removeTree(tmp_.path() + "/deep");
    auto r = Apply(configure(c.base));
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->Profile, c.profile);
    EXPECT_EQ(r->ConfigPath, file("config.toml"));
    EXPECT_EQ(pqtest::fileMode(home), 0700);

    ASSERT_EQ(backupDirs(home), std::vector<std::string>{r->BackupDir});
    EXPECT_TRUE(pqtest::fullMatch(fs::path(r->BackupDir).filename().string(),
                                  R"(\d{8}-(([01]\d)|(2[0-3]))[0-5]\d[0-6]\d\.\d{9})"))
        << r->BackupDir;
    EXPECT_TRUE(fs::is_empty(r->BackupDir));

    const Tree files = snapshot(home);
    EXPECT_EQ(files.size(), 3u);
    for (const auto& [name, bytes] : files) {
      EXPECT_EQ(pqtest::fileMode(file(name)), 0600) << name;
      EXPECT_FALSE(bytes.starts_with("\xEF\xBB\xBF")) << name;
    }
    const Named primary = named(file("pinelark.config.toml"));
    const Named backup = named(file("pinelark-backup.config.toml"));
    const Named config = named(file("config.toml"));
    EXPECT_EQ(primary.baseURL, kPrimary + "/v1");
    EXPECT_EQ(backup.baseURL, kBackup + "/v1");
    EXPECT_EQ(config.baseURL, c.configBase + "/v1");
    for (const Named& n : {primary, backup, config}) {
      EXPECT_EQ(n.id, "pinelark-openai");
      EXPECT_EQ(n.model, kModel);
      EXPECT_EQ(n.key, kKey);
    }
  }
}

TEST_F(ApplyTest, CustomServiceTouchesOnlyItsOwnProfile) {
  ASSERT_TRUE(Apply(configure(kPrimary)).has_value());
  const std::string primary = readFile(file("pinelark.config.toml"));
  const std::string backup = readFile(file("pinelark-backup.config.toml"));

  struct Case {
    const char* name;
    std::string base;
    std::string stored;
  };
  const Case cases[] = {
      {"a path kept", "https://llm.example.org/openai/", "https://llm.example.org/openai/v1"},
      // What "…/v1/v1" normalises to: the address the key was checked at.
      {"a checked /v1 kept", "https://llm.example.org/v1", "https://llm.example.org/v1/v1"},
      {"upper case kept", "https://llm.example.org/V1", "https://llm.example.org/V1/v1"},
      {"port and IPv6", "https://[::1]:8443", "https://[::1]:8443/v1"},
      {"line address with a path", kPrimary + "/x", kPrimary + "/x/v1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Apply(configure(c.base));
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->Profile, "pinelark-custom");
    for (const char* name : {"pinelark-custom.config.toml", "config.toml"}) {
      const Named n = named(file(name));
      EXPECT_EQ(n.id, "pinelark-custom");
      EXPECT_EQ(n.baseURL, c.stored);
    }
    EXPECT_EQ(readFile(file("pinelark.config.toml")), primary);
    EXPECT_EQ(readFile(file("pinelark-backup.config.toml")), backup);
  }
}

TEST_F(ApplyTest, ReconfigureBacksUpEveryTargetAndKeepsForeignSettings) {
  ASSERT_TRUE(fs::create_directories(home));
  const std::string config = "\xEF\xBB\xBF# mine\nprofile = \"work\"\n[mcp_servers.fs]\ncommand = \"npx\"\n";
  const std::string primary = "# hand-edited, not even TOML [\n";
  writeFile(file("config.toml"), config, 0644);
  writeFile(file("pinelark.config.toml"), primary, 0600);
  writeFile(file("auth.json"), "{\"token\":\"theirs\"}", 0600);

  auto r = Apply(configure(kBackup));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->Profile, "pinelark-backup");
  // Only the files that existed are copied, byte for byte.
  EXPECT_EQ(snapshot(r->BackupDir), (Tree{{"config.toml", config}, {"pinelark.config.toml", primary}}));

  const std::string written = readFile(file("config.toml"));
  EXPECT_FALSE(written.starts_with("\xEF\xBB\xBF"));
  EXPECT_EQ(pqtest::fileMode(file("config.toml")), 0600);
  toml::table doc = parseFile(file("config.toml"));
  EXPECT_FALSE(doc.contains("profile"));
  EXPECT_EQ(doc["mcp_servers"]["fs"]["command"].value_or(""), std::string("npx"));
  EXPECT_EQ(named(file("config.toml")).baseURL, kBackup + "/v1");
  EXPECT_EQ(readFile(file("auth.json")), "{\"token\":\"theirs\"}");

  // A second run makes a new directory and leaves the first as it was.
  const Tree first = snapshot(r->BackupDir);
  auto again = Apply(configure(kPrimary));
  ASSERT_TRUE(again.has_value());
  ASSERT_EQ(backupDirs(home).size(), 2u);
  EXPECT_NE(again->BackupDir, r->BackupDir);
  EXPECT_EQ(snapshot(r->BackupDir), first);
  EXPECT_EQ(snapshot(again->BackupDir).at("config.toml"), written);
}

// Every refusal happens before anything is written or backed up.
TEST_F(ApplyTest, RefusesBadInputBeforeWriting) {
  ASSERT_TRUE(fs::create_directories(home));
  writeFile(file("config.toml"), "model = \"old\"\n", 0600);
  writeFile(file("pinelark-custom.config.toml"), "model = \"old\"\n", 0600);
  const std::string model128 = "m" + std::string(127, 'x');

  struct Case {
    const char* name;
    Request request;
    const char* error;  // null: accepted
    std::function<void()> setup = {};
  };
  auto with = [&](Request r, auto change) {
    change(r);
    return r;
  };
  const std::string link = file("pinelark.config.toml");
  const Case cases[] = {
      {"relative home", with(configure(kPrimary), [](Request& r) { r.QuillHome = "relative/.quill"; }),
       kMsgRelativeHome},
      {"empty home", with(configure(kPrimary), [](Request& r) { r.QuillHome = ""; }), kMsgRelativeHome},
      {"home is a file", with(configure(kPrimary), [&](Request& r) { r.QuillHome = file("config.toml") + "/x"; }),
       kMsgCreateHome},
      {"http", configure("http://llm.example.org"), kMsgBadAddress},
      {"no scheme", configure("llm.example.org"), kMsgBadAddress},
      {"empty address", configure("  "), kMsgBadAddress},
      {"empty host", configure("https://:443"), kMsgBadAddress},
      {"user information", configure("https://user:pw@llm.example.org"), kMsgBadAddress},
      {"empty user information", configure("https://@llm.example.org"), kMsgBadAddress},
      {"query", configure("https://llm.example.org/?a=1"), kMsgBadAddress},
      {"empty query", configure("https://llm.example.org/api?"), kMsgBadAddress},
      {"fragment", configure("https://llm.example.org/#top"), kMsgBadAddress},
      {"line feed", configure("https://llm.example.org/a\nb"), kMsgBadAddress},
      {"carriage return", configure("https://llm.example.org\r/x"), kMsgBadAddress},
      {"NUL", configure(std::string("https://llm.example.org/\0x", 26)), kMsgBadAddress},
      {"key of 7 bytes", configure(kPrimary, "1234567"), kMsgBadKeyOrModel},
      {"key with line feed", configure(kPrimary, "sk-12345\n678"), kMsgBadKeyOrModel},
      {"key with carriage return", configure(kPrimary, "sk-12345678\r"), kMsgBadKeyOrModel},
      {"key with NUL",
       configure(kPrimary, std::string("sk-1234\0"
                                       "5678",
                                       12)),
       kMsgBadKeyOrModel},
      {"model starting with -", configure(kPrimary, kKey, "-gpt"), kMsgBadKeyOrModel},
      {"model of 129 characters", configure(kPrimary, kKey, model128 + "x"), kMsgBadKeyOrModel},
      {"model with a blank", configure(kPrimary, kKey, "gpt 5"), kMsgBadKeyOrModel},
      {"model with a line end", configure(kPrimary, kKey, "gpt-5\n"), kMsgBadKeyOrModel},
      {"empty model", configure(kPrimary, kKey, ""), kMsgBadKeyOrModel},
      {"profile file is a link", configure(kPrimary), kMsgNotRegular,
       [&] { ASSERT_EQ(::symlink(file("config.toml").c_str(), link.c_str()), 0); }},
      {"profile file is a directory", configure(kPrimary), kMsgNotRegular,
       [&] { ASSERT_EQ(::mkdir(link.c_str(), 0700), 0); }},
      {"profile file is a FIFO", configure(kPrimary), kMsgNotRegular,
       [&] { ASSERT_EQ(::mkfifo(link.c_str(), 0600), 0); }},
      {"config.toml is a link", configure(kPrimary), kMsgNotRegular,
       [&] {
         fs::rename(file("config.toml"), file("real.toml"));
         ASSERT_EQ(::symlink("real.toml", file("config.toml").c_str()), 0);
       }},
      {"config.toml is a FIFO", configure(kPrimary), kMsgNotRegular,
       [&] {
         fs::rename(file("config.toml"), file("real.toml"));
         ASSERT_EQ(::mkfifo(file("config.toml").c_str(), 0600), 0);
       }},
      {"config.toml malformed", configure(kPrimary), kMsgMalformed,
       [&] { writeFile(file("config.toml"), "\xEF\xBB\xBFmodel = \n", 0600); }},
      {"config.toml too large", configure(kPrimary), kMsgReadConfig,
       [&] { fs::resize_file(file("config.toml"), 64 << 20); }},
      {"key of 8 bytes and a 128-character model", configure(kPrimary, "12345678", model128), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pqtest::removeTree(home + "/pinelark-backups");
    if (c.setup) c.setup();
    const Tree before = snapshot(tmp_.path());
    auto r = Apply(c.request);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << r.error().text();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_EQ(snapshot(tmp_.path()), before);
    EXPECT_FALSE(exists(home + "/pinelark-backups"));
    EXPECT_FALSE(exists("relative"));
    // Put the home back for the next case.
    for (const char* name : {"config.toml", "pinelark.config.toml"}) fs::remove_all(file(name));
    if (exists(file("real.toml"))) fs::rename(file("real.toml"), file("config.toml"));
    writeFile(file("config.toml"), "model = \"old\"\n", 0600);
  }
}

TEST_F(ApplyTest, SwitchTakesTheSavedLine) {
  ASSERT_TRUE(Apply(configure(kPrimary)).has_value());
  writeFile(file("config.toml"), readFile(file("config.toml")) + "[mcp_servers.fs]\ncommand = 'npx'\n", 0600);
  struct stat primaryBefore, backupBefore;
  ASSERT_EQ(::stat(file("pinelark.config.toml").c_str(), &primaryBefore), 0);
  ASSERT_EQ(::stat(file("pinelark-backup.config.toml").c_str(), &backupBefore), 0);
  const Tree profiles = {{"pinelark.config.toml", readFile(file("pinelark.config.toml"))},
                         {"pinelark-backup.config.toml", readFile(file("pinelark-backup.config.toml"))}};

  Request request = switchTo("pinelark-backup");
  request.BaseURL = "https://ignored.example";
  request.Key = "x";
  auto r = Apply(request);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->Profile, "pinelark-backup");
  const Named config = named(file("config.toml"));
  EXPECT_EQ(config.baseURL, kBackup + "/v1");
  EXPECT_EQ(config.key, kKey);
  EXPECT_EQ(config.model, kModel);
  EXPECT_EQ(parseFile(file("config.toml"))["mcp_servers"]["fs"]["command"].value_or(""), std::string("npx"));
  // The profile files are read, not rewritten.
  struct stat primaryAfter, backupAfter;
  ASSERT_EQ(::stat(file("pinelark.config.toml").c_str(), &primaryAfter), 0);
  ASSERT_EQ(::stat(file("pinelark-backup.config.toml").c_str(), &backupAfter), 0);
  EXPECT_EQ(primaryAfter.st_ino, primaryBefore.st_ino);
  EXPECT_EQ(backupAfter.st_ino, backupBefore.st_ino);
  EXPECT_EQ(snapshot(r->BackupDir).size(), 1u);  // config.toml only

  ASSERT_TRUE(Apply(switchTo("pinelark")).has_value());
  EXPECT_EQ(named(file("config.toml")).baseURL, kPrimary + "/v1");
  for (const auto& [name, bytes] : profiles) EXPECT_EQ(readFile(file(name)), bytes);
}

TEST_F(ApplyTest, SwitchToTheActiveLineWritesNothing) {
  ASSERT_TRUE(Apply(configure(kPrimary)).has_value());
  // The user's own setting, laid out as no writer of ours would: the first
  // switch rewrites it once in the writer's form, every later one is free.
  writeFile(file("config.toml"), readFile(file("config.toml")) + "[mcp_servers.fs]\ncommand='npx'\n", 0600);
  auto first = Apply(switchTo("pinelark"));
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_FALSE(first->BackupDir.empty());
  const std::vector<std::string> dirs = backupDirs(home);
  const Tree before = snapshot(tmp_.path());
  struct stat configBefore;
  ASSERT_EQ(::stat(file("config.toml").c_str(), &configBefore), 0);

  for (int i = 0; i < 2; ++i) {
    auto again = Apply(switchTo("pinelark"));
    ASSERT_TRUE(again.has_value()) << again.error().text();
    EXPECT_EQ(again->Profile, "pinelark");
    EXPECT_EQ(again->BackupDir, "");
  }
  struct stat configAfter;
  ASSERT_EQ(::stat(file("config.toml").c_str(), &configAfter), 0);
  EXPECT_EQ(configAfter.st_ino, configBefore.st_ino);
  EXPECT_EQ(configAfter.st_mtim.tv_nsec, configBefore.st_mtim.tv_nsec);
  EXPECT_EQ(backupDirs(home), dirs);
  EXPECT_EQ(snapshot(tmp_.path()), before);

  // Another line is a change again, with its backup.
  auto other = Apply(switchTo("pinelark-backup"));
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(other->BackupDir.empty());
  EXPECT_EQ(named(file("config.toml")).baseURL, kBackup + "/v1");
}

TEST_F(ApplyTest, SwitchRefusesMissingOrBrokenProfiles) {
  ASSERT_TRUE(Apply(configure(kPrimary)).has_value());
  const std::string custom = file("pinelark-custom.config.toml");
  auto profile = [](const std::string& tail) { return "model = 'm'\nmodel_provider = 'p'\n" + tail; };
  const std::string good =
      "[model_providers.p]\nbase_url = 'https://llm.example.org/v1'\n"
      "experimental_bearer_token = 'sk-12345678'\n";
  struct Case {
    const char* name;
    const char* profileName;
    std::string content;  // of pinelark-custom.config.toml; empty: no file
    const char* error;
  };
  const Case cases[] = {
      {"unknown name", "other", "", kMsgBadProfileName},
      {"empty name", "", "", kMsgBadProfileName},
      {"name in upper case", "PINELARK", "", kMsgBadProfileName},
      {"missing file", "pinelark-custom", "", kMsgProfileMissing},
      {"model_provider not a string", "pinelark-custom", "model_provider = 1\n" + good, kMsgProfileMissing},
      {"provider table missing", "pinelark-custom", profile(""), kMsgProviderMissing},
      {"model_providers not a table", "pinelark-custom", profile("model_providers = 'p'\n"), kMsgProviderMissing},
      {"provider entry not a table", "pinelark-custom", profile("model_providers = { p = 'x' }\n"),
       kMsgProviderMissing},
      {"base_url of the wrong type", "pinelark-custom",
       profile("[model_providers.p]\nbase_url = 1\nexperimental_bearer_token = 'sk-12345678'\n"), kMsgBadAddress},
      {"key missing", "pinelark-custom", profile("[model_providers.p]\nbase_url = 'https://llm.example.org'\n"),
       kMsgBadKeyOrModel},
      {"model of the wrong type", "pinelark-custom", "model = 5\nmodel_provider = 'p'\n" + good, kMsgBadKeyOrModel},
      {"malformed file", "pinelark-custom", "model = \n", kMsgMalformed},
  };
  const Tree before = snapshot(home);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(custom);
    if (!c.content.empty()) writeFile(custom, c.content, 0600);
    auto r = Apply(switchTo(c.profileName));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.error);
    fs::remove(custom);
    EXPECT_EQ(snapshot(home), before);
  }

  // Only read, yet never through a link.
  ASSERT_EQ(::symlink(file("pinelark.config.toml").c_str(), custom.c_str()), 0);
  auto linked = Apply(switchTo("pinelark-custom"));
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().text(), kMsgReadConfig);

  // A well-formed profile of another service switches, whatever its ID.
  fs::remove(custom);
  writeFile(custom, profile(good), 0600);
  auto r = Apply(switchTo("pinelark-custom"));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->Profile, "pinelark-custom");
  EXPECT_EQ(named(file("config.toml")).baseURL, "https://llm.example.org/v1");
  EXPECT_EQ(named(file("config.toml")).id, "pinelark-custom");
}

// Another program changes a file after Apply read it: Apply finds out just
// before replacing that file, undoes what it wrote and leaves the other
// program's version alone.
TEST_F(ApplyTest, ConcurrentChangeRollsBack) {
  struct Case {
    const char* name;
    bool existing;        // the targets existed before
    const char* changed;  // the file the other program writes
  };
  const Case cases[] = {
      {"config.toml on an empty home", false, "config.toml"},
      {"config.toml on an existing home", true, "config.toml"},
      {"the first profile file", true, "pinelark.config.toml"},
      {"a file that did not exist", false, "pinelark-backup.config.toml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pqtest::removeTree(home);
    ASSERT_TRUE(fs::create_directories(home));
    if (c.existing) {
      writeFile(file("config.toml"), "model = 'mine'\n", 0600);
      writeFile(file("pinelark.config.toml"), "model = 'old primary'\n", 0600);
      writeFile(file("pinelark-backup.config.toml"), "model = 'old backup'\n", 0600);
    }
    const Tree before = snapshot(home);
    const std::string theirs = "model = 'theirs'\n";
    Options options{.beforeWrite = [&] { writeFile(file(c.changed), theirs, 0600); }};
    auto r = Apply(configure(kPrimary), options);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), kMsgRolledBack);

    Tree expected = before;
    expected[c.changed] = theirs;
    Tree after = snapshot(home);
    std::erase_if(after, [](const auto& e) { return e.first.starts_with("pinelark-backups/"); });
    EXPECT_EQ(after, expected);
    // The backups hold what was there before the run.
    const auto dirs = backupDirs(home);
    ASSERT_EQ(dirs.size(), 1u);
    EXPECT_EQ(snapshot(dirs[0]), before);
  }
}

// Another run writes a profile file after this run did and before this run
// fails: the rollback leaves that run's file alone and restores only what
// still holds this run's own write.
TEST_F(ApplyTest, RollbackRestoresOnlyWhatStillHoldsThisRunsWrite) {
  ASSERT_TRUE(fs::create_directories(home));
  writeFile(file("pinelark.config.toml"), "model = 'old primary'\n", 0600);
  writeFile(file("pinelark-backup.config.toml"), "model = 'old backup'\n", 0600);
  const std::string theirs = "model = 'the other run'\n";
  Options options{.afterWrite = [&](const std::string& path) {
    if (!path.ends_with("/pinelark.config.toml")) return;
    writeFile(path, theirs, 0600);
    writeFile(file("config.toml"), "model = 'changed meanwhile'\n", 0600);
  }};
  auto r = Apply(configure(kPrimary), options);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), kMsgRolledBack);
  EXPECT_EQ(readFile(file("pinelark.config.toml")), theirs);
  EXPECT_EQ(readFile(file("pinelark-backup.config.toml")), "model = 'old backup'\n");
  EXPECT_EQ(readFile(file("config.toml")), "model = 'changed meanwhile'\n");
}

// A write that fails halfway through the write phase (the file size limit
// hits config.toml after both profile files were replaced) leaves every
// target as it was.
TEST_F(ApplyTest, FailedWriteLeavesEveryTargetAsItWas) {
  ASSERT_TRUE(fs::create_directories(home));
  std::string big = "[mcp_servers.docs]\n";
  for (int i = 0; i < 2000; ++i) big += "key" + std::to_string(i) + " = 'some value that takes space'\n";
  writeFile(file("config.toml"), big, 0600);
  writeFile(file("pinelark.config.toml"), "model = 'old primary'\n", 0600);
  const Tree before = snapshot(home);
  const rlim_t limit = 16 * 1024;
  ASSERT_GT(big.size(), limit);

  const std::string rolledBack = kMsgRolledBack;
  int status = pqtest::inChild([&] {
    Options options{.beforeWrite = [&] {
      std::signal(SIGXFSZ, SIG_IGN);
      struct rlimit rl = {limit, limit};
      ::setrlimit(RLIMIT_FSIZE, &rl);
    }};
    auto r = Apply(configure(kPrimary), options);
    return !r.has_value() && r.error().text() == rolledBack ? 0 : 1;
  });
  EXPECT_EQ(status, 0);

  Tree after = snapshot(home);
  std::erase_if(after, [](const auto& e) { return e.first.starts_with("pinelark-backups/"); });
  EXPECT_EQ(after, before);  // no temporary file left either
}

// SIGKILL at many points of a run: every target is wholly old or wholly new
// and parses, and every backup copy is exactly the file it saved.
TEST_F(ApplyTest, KilledRunLeavesWholeFiles) {
  // A killed process loses nothing from the page cache, so a memory file
  // system shows the same states while keeping hundreds of runs quick.
  std::optional<pqtest::TempDir> shm;
  if (fs::is_directory("/dev/shm")) {
    pqtest::ScopedEnv inShm;
    inShm.set("PQ_TEST_TMP", "/dev/shm");
    shm.emplace();
  }
  const std::string home = shm ? shm->path() + "/.quill" : this->home;
  auto file = [&](const std::string& name) { return home + "/" + name; };
  auto configure = [&](std::string key, std::string model) {
    Request r = this->configure(kPrimary, key, model);
    r.QuillHome = home;
    return r;
  };
  const Tree old = {
      {"config.toml", "\xEF\xBB\xBFmodel = 'mine'\n[mcp_servers.fs]\ncommand = 'npx'\n"},
      {"pinelark.config.toml", "model = 'old primary'\n"},
      {"pinelark-backup.config.toml", "model = 'old backup'\n"},
  };
  auto reset = [&] {
    pqtest::removeTree(home);
    ASSERT_TRUE(fs::create_directories(home));
    for (const auto& [name, bytes] : old) writeFile(file(name), bytes, 0600);
  };
  // The finished state, and how long a whole run takes from the fork (the
  // quickest of a few, so that the kills spread over the run itself).
  long long runUs = 0;
  for (int i = 0; i < 5; ++i) {
    reset();
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(pqtest::inChild([&] { return Apply(configure(kKey, "new-model")).has_value() ? 0 : 1; }), 0);
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    runUs = i == 0 ? us : std::min<long long>(runUs, us);
  }
  Tree done = snapshot(home);
  std::erase_if(done, [](const auto& e) { return e.first.starts_with("pinelark-backups/"); });

  constexpr int kKills = 400;
  int sawOld = 0, sawNew = 0, sawMixed = 0;
  for (int i = 0; i < kKills; ++i) {
    reset();
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(Apply(configure(kKey, "new-model")).has_value() ? 0 : 1);
    ::usleep(static_cast<useconds_t>(runUs * i / kKills));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);

    int newFiles = 0;
    for (const auto& [name, bytes] : old) {
      SCOPED_TRACE(name + " after a kill at step " + std::to_string(i));
      const std::string now = readFile(file(name));
      EXPECT_TRUE(now == bytes || now == done.at(name));
      EXPECT_TRUE(parseConfig(now).has_value());
      newFiles += now == done.at(name);
    }
    for (const std::string& dir : backupDirs(home)) {
      for (const auto& [name, bytes] : snapshot(dir)) {
        if (name.starts_with(".pinelark-write-")) continue;
        SCOPED_TRACE(dir + "/" + name);
        ASSERT_TRUE(old.contains(name));
        EXPECT_EQ(bytes, old.at(name));
      }
    }
    (newFiles == 0 ? sawOld : newFiles == 3 ? sawNew : sawMixed)++;
  }
  // The kills must have landed before, during and after the run.
  EXPECT_GT(sawOld, 0);
  EXPECT_GT(sawNew, 0);
  RecordProperty("killed_before", sawOld);
  RecordProperty("killed_midway", sawMixed);
  RecordProperty("killed_after", sawNew);
}

}  // namespace
}  // namespace pq::configwriter
