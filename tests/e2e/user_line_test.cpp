// The whole wizard as a user runs it with answers typed into a pipe: the
// loopback service through the proxy, a throwaway HOME, and the files the
// run leaves behind.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "base/text.h"
#include "configwriter/toml.h"
#include "e2e/user_machine.h"
#include "support/file_checks.h"

namespace {

using pqtest::countOf;
using pqtest::kKey;
using pqtest::readFile;
using pqtest::UserMachine;

const std::string kSystemPath = "/usr/bin:/bin";

std::string block(const std::string& home) {
  return "\n# >>> PineLark Quill CLI >>>\nexport PATH='" + home +
         "/.local/bin':\"$PATH\"\n# <<< PineLark Quill CLI <<<\n";
}

std::string profileJson(const std::string& name, const std::string& exe, const std::string& home) {
  return "{\n  \"Profile\": \"" + name + "\",\n  \"Executable\": \"" + exe + "\",\n  \"QuillHome\": \"" + home +
         "/.quill\",\n  \"Workspace\": \"" + home + "/Documents/PineLark-Quill\",\n  \"KeyFile\": \"\"\n}";
}

struct Provider {
  std::string model, providerId, baseURL, key;
  bool hasProfile = false;
};

Provider readConfig(const std::string& path) {
  auto parsed = toml::parse(readFile(path));
  EXPECT_TRUE(static_cast<bool>(parsed)) << path;
  Provider p;
  if (!parsed) return p;
  auto t = std::move(parsed).table();
  p.model = t["model"].value_or(std::string());
  p.providerId = t["model_provider"].value_or(std::string());
  auto entry = t["model_providers"][p.providerId];
  p.baseURL = entry["base_url"].value_or(std::string());
  p.key = entry["experimental_bearer_token"].value_or(std::string());
  EXPECT_EQ(entry["name"].value_or(std::string()), "PineLark API");
  EXPECT_EQ(entry["wire_api"].value_or(std::string()), "responses");
  EXPECT_EQ(entry["requires_openai_auth"].value_or(true), false);
  p.hasProfile = t.contains("profile");
  return p;
}

void expectKeyOnlyInQuillConfig(const UserMachine& m) {
  for (const auto& rel : m.filesHoldingKey()) {
    EXPECT_EQ(rel.rfind(".quill/", 0), 0u) << "the key leaked into " << rel;
  }
}

TEST(UserLine, PrimaryLineWithQuillAlreadyInstalled) {
  UserMachine m;
  std::string quill = m.installQuillOutsideHome();
  auto r = m.runPiped(std::string("1\n1\n1\n") + kKey + "\n\n2\n", m.tools() + "/bin:" + kSystemPath);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.find(kKey), std::string::npos);
  for (const char* text :
       {"已有可用 Quill，直接复用。", "选择服务：1) PineLark（默认）  2) 自己的第三方服务（高级）  0) 取消",
        "1) 主线路（默认）  2) 备用线路", "连接检查通过。实际额度和模型生成能力尚未验证。",
        "1) gpt-5.5（默认）\n2) gpt-5.4\n", "模型：gpt-5.5\n线路：https://api.pinelark.test\n",
        "当前终端已经能找到 quill，将继续使用本窗口。", "1) 现在启动  2) 稍后使用启动入口"}) {
    EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
  }

  const std::string home = m.home();
  std::vector<std::string> tree = {
      ".bashrc",
      ".config",
      ".config/PineLarkQuill",
      ".config/PineLarkQuill/cli-command.json",
      ".config/PineLarkQuill/launchers",
      ".config/PineLarkQuill/launchers/启动 Quill.sh",
      ".config/PineLarkQuill/launchers/启动 Quill（备用线路）.sh",
      ".config/PineLarkQuill/profiles",
      ".config/PineLarkQuill/profiles/pinelark-backup.json",
      ".config/PineLarkQuill/profiles/pinelark.json",
      ".config/PineLarkQuill/programs",
      ".config/PineLarkQuill/programs/1.1.5-DIGEST",
      ".config/PineLarkQuill/programs/1.1.5-DIGEST/pinelark-quill-setup",
      ".local",
      ".local/bin",
      ".local/bin/quill",
      ".local/share",
      ".local/share/applications",
      ".local/share/applications/pinelark-backup-quill.desktop",
      ".local/share/applications/pinelark-quill.desktop",
      ".profile",
      ".quill",
      ".quill/.pinelark-save.lock",  // the lock of saves, kept
      ".quill/config.toml",
      ".quill/pinelark-backup.config.toml",
      ".quill/pinelark-backups",
      ".quill/pinelark-backups/STAMP",
      ".quill/pinelark.config.toml",
      ".zprofile",
      ".zshrc",
      "Documents",
      "Documents/PineLark-Quill",
  };
  // fish on the search path gets the block in its conf.d.
  bool fish = false;
  for (const std::string& dir : pq::split(kSystemPath, ':')) fish = fish || ::access((dir + "/fish").c_str(), X_OK) == 0;
  if (fish) {
    for (const char* f : {".config/fish", ".config/fish/conf.d", ".config/fish/conf.d/pinelark-quill.fish"})
      tree.push_back(f);
    std::sort(tree.begin(), tree.end());
  }
  EXPECT_EQ(m.normalizedTree(), tree);

  Provider p = readConfig(home + "/.quill/config.toml");
  EXPECT_EQ(p.model, "gpt-5.5");
  EXPECT_EQ(p.providerId, "pinelark-openai");
  EXPECT_EQ(p.baseURL, "https://api.pinelark.test/v1");
  EXPECT_EQ(p.key, kKey);
  EXPECT_FALSE(p.hasProfile);
  EXPECT_EQ(readConfig(home + "/.quill/pinelark-backup.config.toml").baseURL, "https://backup.pinelark.test/v1");

  EXPECT_EQ(readFile(m.root() + "/profiles/pinelark.json"), profileJson("pinelark", quill, home));
  EXPECT_EQ(readFile(m.root() + "/profiles/pinelark-backup.json"), profileJson("pinelark-backup", quill, home));
  EXPECT_EQ(readFile(m.root() + "/cli-command.json"), "{\"Profile\":\"\",\"Executable\":\"" + quill +
                                                          "\",\"QuillHome\":\"" + home +
                                                          "/.quill\",\"Workspace\":\"\",\"KeyFile\":\"\"}");
  for (const char* f : {".profile", ".bashrc", ".zprofile", ".zshrc"}) EXPECT_EQ(readFile(home + "/" + f), block(home));
  std::string entry = readFile(home + "/.local/bin/quill");
  EXPECT_EQ(entry.rfind("#!/bin/sh\n# PineLark managed CLI command\n[ -z \"${PINELARK_QUILL_PROBE:-}\" ] || exit 97\nexport QUILL_HOME='" + home + "/.quill'\n", 0), 0u);
  EXPECT_NE(entry.find("exec '" + quill + "' \"$@\"\n"), std::string::npos);

  for (const auto& [rel, mode] : std::vector<std::pair<std::string, int>>{
           {".quill", 0700},
           {".quill/config.toml", 0600},
           {".quill/pinelark.config.toml", 0600},
           {".config/PineLarkQuill", 0700},
           {".config/PineLarkQuill/cli-command.json", 0600},
           {".config/PineLarkQuill/profiles/pinelark.json", 0600},
           {".config/PineLarkQuill/launchers/启动 Quill.sh", 0700},
           {".local/bin/quill", 0700},
           {".local/share/applications/pinelark-quill.desktop", 0700},
           {".profile", 0600},
           {"Documents/PineLark-Quill", 0700},
       }) {
    EXPECT_EQ(pqtest::fileMode(home + "/" + rel), mode) << rel;
  }
  expectKeyOnlyInQuillConfig(m);
}

TEST(UserLine, BackupLineBecomesTheDefault) {
  UserMachine m;
  m.installQuillOutsideHome();
  auto r = m.runPiped(std::string("1\n1\n2\n") + kKey + "\n\n2\n", m.tools() + "/bin:" + kSystemPath);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("线路：https://backup.pinelark.test\n"), std::string::npos);
  Provider p = readConfig(m.home() + "/.quill/config.toml");
  EXPECT_EQ(p.providerId, "pinelark-openai");
  EXPECT_EQ(p.baseURL, "https://backup.pinelark.test/v1");
  // The backup line is listed and the key checked there only.
  for (const auto& req : m.site().server().requests()) EXPECT_EQ(req.sni, "backup.pinelark.test");
  expectKeyOnlyInQuillConfig(m);
}

TEST(UserLine, GroupOutcomeThenLineSwitch) {
  pqtest::FakeService s;
  s.models["api.pinelark.test"] = {"gpt-image-1", "text-embedding-3", "dall-e"};
  UserMachine m(s);
  m.installQuillOutsideHome();
  auto r = m.runPiped(std::string("1\n1\n1\n") + kKey + "\n3\n\n2\n", m.tools() + "/bin:" + kSystemPath);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("当前 Key 没有返回 Quill 文本模型，请重新选择 Quill / OpenAI 分组。\n尚未保存配置。1) 重试  2) "
                       "重新粘贴 Key  0) 取消\n3) 切换主 / 备用线路后重试\n选择下一步 [默认 2]："),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("本次检查使用：https://backup.pinelark.test\n"), std::string::npos);
  EXPECT_EQ(countOf(r.out, "连接检查通过"), 1u);
  EXPECT_EQ(readConfig(m.home() + "/.quill/config.toml").baseURL, "https://backup.pinelark.test/v1");
  expectKeyOnlyInQuillConfig(m);
}

TEST(UserLine, CustomService) {
  pqtest::FakeService s;
  s.models["custom.pinelark.test"] = {"gpt-image-1", "zeta-chat", "alpha-chat"};
  s.keys.push_back("sk-custom-abcdefgh");
  UserMachine m(s);
  m.site().route("custom.pinelark.test");
  m.installQuillOutsideHome();
  auto r =
      m.runPiped("1\n2\nhttp://custom.pinelark.test\n  https://custom.pinelark.test/v1/  \nsk-custom-abcdefgh\n\n2\n",
                 m.tools() + "/bin:" + kSystemPath);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(countOf(r.out, "地址格式不正确，请重新填写。"), 1u);
  EXPECT_EQ(r.out.find("1) 主线路（默认）"), std::string::npos);
  EXPECT_NE(r.out.find("1) alpha-chat（默认）\n2) zeta-chat\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("线路：https://custom.pinelark.test\n"), std::string::npos);
  Provider p = readConfig(m.home() + "/.quill/config.toml");
  EXPECT_EQ(p.providerId, "pinelark-custom");
  EXPECT_EQ(p.model, "alpha-chat");
  EXPECT_EQ(p.baseURL, "https://custom.pinelark.test/v1");
  EXPECT_TRUE(pqtest::exists(m.root() + "/profiles/pinelark-custom.json"));
  EXPECT_FALSE(pqtest::exists(m.root() + "/profiles/pinelark.json"));
  EXPECT_TRUE(pqtest::exists(m.root() + "/launchers/启动 Quill（自定义服务）.sh"));
  for (const auto& rel : m.filesHoldingKey()) EXPECT_EQ(rel.rfind(".quill/", 0), 0u) << rel;
  for (const auto& req : m.site().server().requests()) EXPECT_EQ(req.sni, "custom.pinelark.test");
}

// PINELARK_QUILL_DEBUG=1 adds the technical cause after each generic
// failure, on standard error; without it nothing of the kind appears. The
// key, typed and in the environment, appears in neither mode.
TEST(UserLine, DiagnosticModeNamesTheCauseButNeverTheKey) {
  pqtest::FakeService s;
  s.mirrorHost = "elsewhere.pinelark.test";  // the manifest's mirror then answers 404
  UserMachine m(s);
  // The mirror answers 404 (three attempts, then cancel); then a custom
  // service whose host the proxy cannot reach.
  const std::string envKey = "sk-env-secret-0000";
  const std::string typedKey = "sk-typed-secret-1111";
  const std::string input = "1\n\n0\n";
  const std::string customInput = "1\n2\nhttps://unreachable.pinelark.test\n" + typedKey + "\n0\n";
  m.installQuillOutsideHome();
  for (bool debug : {false, true}) {
    SCOPED_TRACE(debug ? "debug" : "default");
    auto env = m.env(kSystemPath);
    env.push_back("OPENAI_API_KEY=" + envKey);
    env.push_back("PINELARK_QUILL_API_KEY=" + envKey);
    if (debug) env.push_back("PINELARK_QUILL_DEBUG=1");
    auto download = pqtest::runProgram({PQ_TEST_BINARY}, {.env = env, .input = input, .cwd = m.home()});
    auto withTools = env;
    for (auto& e : withTools)
      if (e.starts_with("PATH=")) e = "PATH=" + m.tools() + "/bin:" + kSystemPath;
    auto network = pqtest::runProgram({PQ_TEST_BINARY}, {.env = withTools, .input = customInput, .cwd = m.home()});
    for (const auto* r : {&download, &network}) {
      EXPECT_EQ(r->status, 1) << r->out << r->err;
      for (const std::string& secret : {envKey, typedKey, std::string("Authorization"), std::string("Bearer")}) {
        EXPECT_EQ(r->out.find(secret), std::string::npos) << secret;
        EXPECT_EQ(r->err.find(secret), std::string::npos) << secret << "\n" << r->err;
      }
    }
    EXPECT_NE(download.out.find("下载服务返回 HTTP 404。尚未保存 API 配置。"), std::string::npos) << download.out;
    EXPECT_NE(network.out.find("网络连接未完成，请检查网络或稍后重试。"), std::string::npos) << network.out;
    if (!debug) {
      EXPECT_EQ(download.err, "未完成：已取消，未完成本次配置\n");
      EXPECT_EQ(network.err, "未完成：已取消，未完成本次配置\n");
      continue;
    }
    for (const char* fact : {"诊断：服务返回 HTTP 404\n", "诊断：HTTP 状态：404", "诊断：地址：mirror.pinelark.test:443",
                             "诊断：TLS 证书验证：通过", "诊断：代理：经 http://127.0.0.1:"}) {
      EXPECT_EQ(pqtest::countOf(download.err, fact), 1u) << fact << "\n" << download.err;
    }
    for (const char* fact : {"诊断：代理拒绝建立隧道：HTTP 502\n", "诊断：libcurl：",
                             "诊断：地址：unreachable.pinelark.test:443", "诊断：代理：经 http://127.0.0.1:"}) {
      EXPECT_NE(network.err.find(fact), std::string::npos) << fact << "\n" << network.err;
    }
    // No certificate was checked on the way to a host the proxy refused.
    EXPECT_EQ(network.err.find("TLS 证书验证"), std::string::npos) << network.err;
  }
}

// Proxy values a user gets wrong in every way, with a password inside:
// whatever libcurl makes of them, neither the password (in any form) nor the
// key reaches the screen, in the key check or the download, with the
// diagnostic mode on.
TEST(UserLine, HostileProxyValuesNeverShowThePasswordOrTheKey) {
  pqtest::FakeService s;
  s.mirrorHost = "elsewhere.pinelark.test";
  UserMachine m(s);
  m.installQuillOutsideHome();
  const std::string key = "sk-typed-secret-2222";
  const std::string port = m.site().proxy().url().substr(m.site().proxy().url().rfind(':') + 1);
  const std::string proxies[] = {
      "http://user:p@ssword9@127.0.0.1:" + port,          // an unencoded "@" in the password
      "http://user:p%40ssword9@127.0.0.1:99999",           // a port out of range
      "http://user:p%40ssword9@127.0.0.1:port",            // a port that is no number
      "ftp://user:p%40ssword9@127.0.0.1:" + port,          // a scheme libcurl has no proxy for
      "http://127.0.0.1:" + port + "/some/path?x=p@ssword9&t=p%40ssword9",  // path and query
      "socks5h://user:p%40ssword9@127.0.0.1:1",            // a SOCKS proxy that is not there
      "http://us%65r:p%40ssw%6Frd9@127.0.0.1:" + port,     // every character may be encoded
      "user:p@ssword9@127.0.0.1:" + port,                  // no scheme at all
  };
  const std::string keyCheck = "1\n2\nhttps://unreachable.pinelark.test\n" + key + "\n0\n";
  for (const auto& proxy : proxies) {
    SCOPED_TRACE(proxy);
    for (bool download : {false, true}) {
      auto env = m.env(download ? kSystemPath : m.tools() + "/bin:" + kSystemPath);
      for (auto& e : env) {
        if (e.starts_with("https_proxy=") || e.starts_with("HTTPS_PROXY=")) e = e.substr(0, e.find('=') + 1) + proxy;
      }
      env.push_back("ALL_PROXY=" + proxy);
      env.push_back("PINELARK_QUILL_DEBUG=1");
      auto r = pqtest::runProgram({PQ_TEST_BINARY}, {.env = env, .input = download ? "1\n\n0\n" : keyCheck,
                                                     .cwd = m.home()});
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_NE(r.err.find("诊断："), std::string::npos) << r.err;
      for (const std::string& secret : std::vector<std::string>{"ssword9", "ssw%6Frd9", "p%40ss", key, "Bearer"}) {
        EXPECT_EQ(r.out.find(secret), std::string::npos) << secret << "\n" << r.out;
        EXPECT_EQ(r.err.find(secret), std::string::npos) << secret << "\n" << r.err;
      }
    }
  }
}

// Every entry below `dir` with its type, mode and content: what a read-only
// command must leave exactly as it was.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const auto st = e.symlink_status();
    std::string facts = std::to_string(static_cast<int>(st.type())) + " " + std::to_string(static_cast<int>(st.permissions()));
    if (st.type() == fs::file_type::regular) facts += " " + readFile(e.path().string());
    if (st.type() == fs::file_type::symlink) facts += " " + fs::read_symlink(e.path()).string();
    out[e.path().string()] = facts;
  }
  return out;
}

// The status report of a configured machine, and of one whose Quill went
// away: the facts a problem report needs, the key only as its length and
// tail, and not one byte changed on disk either way.
TEST(UserLine, StatusReportsWithoutChangingAnything) {
  UserMachine m;
  const std::string quill = m.installQuillOutsideHome();
  const std::string path = m.tools() + "/bin:" + kSystemPath;
  ASSERT_EQ(m.runPiped(std::string("1\n1\n1\n") + kKey + "\n\n2\n", path).status, 0);
  const std::string home = m.home();
  const auto before = snapshot(home);
  auto env = m.env(home + "/.local/bin:" + path);
  for (auto& e : env) {
    if (e.starts_with("https_proxy=")) e = "https_proxy=http://user:p@ssword9@127.0.0.1:3128/x?t=p%40ssword9";
  }
  auto r = pqtest::runProgram({PQ_TEST_BINARY, "status"}, {.env = env, .cwd = home});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (const std::string& line : std::vector<std::string>{"pinelark-quill-setup 1.1.5（linux · amd64）\n", "数据目录：" + m.root() + "\n", "Quill 配置目录：" + home + "/.quill\n",
        "线路 pinelark：https://api.pinelark.test · 模型 gpt-5.5 · Key 16 个字符，末尾 5678\n",
        "  Quill：" + quill + "（quill-cli 0.157.0）\n", "线路 pinelark-custom：未保存\n",
        "quill 命令：" + home + "/.local/bin/quill（本程序的命令入口）\n",
        "含有 PATH 设置的启动文件：.profile、.bashrc、.zprofile、.zshrc", "遗留的临时文件：无\n",
        "代理变量：https_proxy=http://127.0.0.1:3128；", "状态：可以启动\n"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  }
  for (const std::string& secret : std::vector<std::string>{kKey, "ssword9"}) {
    EXPECT_EQ(r.out.find(secret), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
  }
  EXPECT_EQ(snapshot(home), before);

  ASSERT_EQ(::unlink(quill.c_str()), 0);
  r = pqtest::runProgram({PQ_TEST_BINARY, "status"}, {.env = env, .cwd = home});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.ends_with("问题：线路 pinelark 的 Quill 不存在或不能运行：" + quill + "\n")) << r.out;
  EXPECT_EQ(snapshot(home), before);
}

// What status calls left over is what the next run's sweep would remove,
// by the same rules: not a temporary a living run holds, not a look-alike
// of the user's, but an abandoned temporary and another release's partial.
TEST(UserLine, StatusListsAsLeftOverOnlyWhatTheSweepWouldRemove) {
  UserMachine m;
  m.installQuillOutsideHome();
  const std::string path = m.tools() + "/bin:" + kSystemPath;
  ASSERT_EQ(m.runPiped(std::string("1\n1\n1\n") + kKey + "\n\n2\n", path).status, 0);
  const std::string home = m.home();
  const std::string downloads = m.root() + "/downloads";
  ASSERT_EQ(::mkdir(downloads.c_str(), 0700), 0);
  const std::string abandoned = home + "/.pinelark-write-aB3xY9";
  const std::string held = home + "/.pinelark-write-Held42";
  const std::string users = downloads + "/quill-notes.txt";
  const std::string otherRelease = downloads + "/quill-" + std::string(64, 'a') + ".tar.gz.partial";
  for (const std::string& f : {abandoned, held, users, otherRelease}) pqtest::writeFile(f, "x", 0600);
  // A living run holds its temporary as long as it works on it.
  const int holder = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);

  auto r = pqtest::runProgram({PQ_TEST_BINARY, "status"}, {.env = m.env(home + "/.local/bin:" + path), .cwd = home});
  ::close(holder);
  const std::string line = r.out.substr(r.out.find("遗留的临时文件"));
  EXPECT_NE(line.find(abandoned), std::string::npos) << r.out;
  EXPECT_NE(line.find(otherRelease), std::string::npos) << r.out;
  EXPECT_EQ(line.find(held), std::string::npos) << r.out;
  EXPECT_EQ(line.find(users), std::string::npos) << r.out;

  // uninstall takes only names of the table from downloads/.
  r = pqtest::runProgram({PQ_TEST_BINARY, "uninstall", "--yes"}, {.env = m.env(path), .cwd = home});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(pqtest::exists(users)) << r.out;
  EXPECT_FALSE(pqtest::exists(otherRelease)) << r.out;
}

// A HOME reached through a linked folder (/home a link to /data/home, say)
// is an ordinary home: the save writes the start-up files that are not
// there yet.
TEST(UserLine, AHomeBelowALinkedFolderSavesWhole) {
  UserMachine m;
  const std::string home = m.home();
  const std::string parent = home.substr(0, home.rfind('/'));
  const std::string linked = parent + "-linked";
  ASSERT_EQ(::symlink(parent.c_str(), linked.c_str()), 0);
  auto env = m.env(kSystemPath);
  for (auto& e : env) {
    if (e.starts_with("HOME=")) e = "HOME=" + linked + home.substr(parent.size());
  }
  auto r = pqtest::runProgram({PQ_TEST_BINARY}, {.env = env, .input = std::string("1\n\n1\n1\n") + kKey + "\n\n2\n",
                                                 .cwd = home});
  ::unlink(linked.c_str());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(readFile(home + "/.profile").find("# >>> PineLark Quill CLI >>>"), std::string::npos);
}

TEST(UserLine, FreshMachineDownloadsVerifiesAndInstallsQuill) {
  UserMachine m;
  auto r = m.runPiped(std::string("1\n\n1\n1\n") + kKey + "\n\n2\n", kSystemPath);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const char* text :
       {"未找到兼容的 Quill。将从主站当场下载 0 MB 完整 CLI 包，无需先装 Node.js。", "Quill 安装完成并通过运行检查。",
        "选择“现在启动”会在当前窗口直接进入 Quill，沿用当前用户和权限。"}) {
    EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
  }
  EXPECT_TRUE(m.site().proxy().contacted("mirror.pinelark.test"));
  auto tree = m.normalizedTree();
  for (const char* rel : {".config/PineLarkQuill/downloads/quill-package-x86_64-unknown-linux-musl.tar.gz",
                          ".config/PineLarkQuill/runtimes/0.157.0-DIGEST/bin/quill"}) {
    EXPECT_NE(std::find(tree.begin(), tree.end(), rel), tree.end()) << rel;
  }
  std::string profile = readFile(m.root() + "/profiles/pinelark.json");
  EXPECT_NE(profile.find("/runtimes/0.157.0-"), std::string::npos) << profile;
  expectKeyOnlyInQuillConfig(m);
}

TEST(UserLine, RerunKeepsTheUsersSettingsAndDuplicatesNothing) {
  UserMachine m;
  m.installQuillOutsideHome();
  const std::string answers = std::string("1\n1\n1\n") + kKey + "\n\n2\n";
  const std::string path = m.tools() + "/bin:" + kSystemPath;
  ASSERT_EQ(m.runPiped(answers, path).status, 0);

  const std::string config = m.home() + "/.quill/config.toml";
  std::string own = "approval_policy = \"never\"\n" + readFile(config) +
                    "\n[mcp_servers.docs]\ncommand = \"docs-server\"\nargs = [\"--port\", "
                    "\"8080\"]\n[model_providers.mine]\nname = \"Mine\"\nbase_url = \"https://mine.example/v1\"\n";
  pqtest::writeFile(config, own, 0600);
  pqtest::writeFile(m.home() + "/.quill/auth.json", "{\"token\":\"quill-own\"}", 0600);
  pqtest::writeFile(m.home() + "/.bashrc", readFile(m.home() + "/.bashrc") + "alias ll='ls -l'\n", 0600);

  auto r = m.runPiped(answers, path);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto parsed = toml::parse(readFile(config));
  ASSERT_TRUE(static_cast<bool>(parsed));
  auto t = std::move(parsed).table();
  EXPECT_EQ(t["approval_policy"].value_or(std::string()), "never");
  EXPECT_EQ(t["mcp_servers"]["docs"]["command"].value_or(std::string()), "docs-server");
  EXPECT_EQ(t["model_providers"]["mine"]["base_url"].value_or(std::string()), "https://mine.example/v1");
  EXPECT_EQ(readFile(m.home() + "/.quill/auth.json"), "{\"token\":\"quill-own\"}");

  auto tree = m.normalizedTree();
  EXPECT_EQ(std::count(tree.begin(), tree.end(), ".quill/pinelark-backups/STAMP"), 2);
  // The user's own line stays, the block moves behind it once.
  std::string bashrc = readFile(m.home() + "/.bashrc");
  EXPECT_EQ(countOf(bashrc, "# >>> PineLark Quill CLI >>>"), 1u);
  EXPECT_TRUE(bashrc.ends_with("alias ll='ls -l'" + block(m.home()))) << bashrc;
  EXPECT_EQ(countOf(readFile(m.home() + "/.profile"), "# >>> PineLark Quill CLI >>>"), 1u);
  // Earlier versions of the program's own files survive as copies.
  EXPECT_NE(std::find(tree.begin(), tree.end(), ".config/PineLarkQuill/profiles/pinelark.json.bak-STAMP"), tree.end());
  EXPECT_NE(std::find(tree.begin(), tree.end(), ".local/bin/quill.bak-STAMP"), tree.end());
  for (const auto& rel : m.filesHoldingKey()) EXPECT_EQ(rel.rfind(".quill/", 0), 0u) << rel;
}

// Our command entry found on PATH under another spelling (~/.local/bin a
// link, as dotfile managers make, and PATH naming the folder it points to)
// is ours, not a Quill: the second run keeps the entry on the Quill it ran,
// and `quill --version` through it ends with Quill's answer instead of the
// entry running itself for ever.
TEST(UserLine, ASecondRunThroughALinkedCommandFolderKeepsTheEntryOnQuill) {
  UserMachine m;
  const std::string quill = m.installQuillOutsideHome();
  const std::string answers = std::string("1\n1\n1\n") + kKey + "\n\n2\n";
  ASSERT_EQ(m.runPiped(answers, m.tools() + "/bin:" + kSystemPath).status, 0);
  const std::string home = m.home();
  const std::string moved = home + "/dotfiles/bin";
  ASSERT_EQ(::system(("mkdir -p '" + home + "/dotfiles'").c_str()), 0);
  ASSERT_EQ(::rename((home + "/.local/bin").c_str(), moved.c_str()), 0);
  ASSERT_EQ(::symlink(moved.c_str(), (home + "/.local/bin").c_str()), 0);

  auto r = m.runPiped(answers, moved + ":" + kSystemPath);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("已有可用 Quill，直接复用。"), std::string::npos) << r.out;
  EXPECT_NE(readFile(moved + "/quill").find("exec '" + quill + "' \"$@\"\n"), std::string::npos);
  EXPECT_EQ(readFile(m.root() + "/profiles/pinelark.json"), profileJson("pinelark", quill, home));

  auto version =
      pqtest::runProgram({home + "/.local/bin/quill", "--version"}, {.env = m.env(kSystemPath), .timeoutMs = 10000});
  EXPECT_FALSE(version.timedOut);
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "quill-cli 0.157.0\n");

  // The status report knows it as ours too.
  auto status = pqtest::runProgram({PQ_TEST_BINARY, "status"}, {.env = m.env(moved + ":" + kSystemPath), .cwd = home});
  EXPECT_NE(status.out.find("quill 命令：" + moved + "/quill（本程序的命令入口）\n"), std::string::npos) << status.out;
}


// Another tool's quill ahead on PATH that hands over to the next quill on
// PATH (a wrapper, as version managers make) would reach our entry, which
// runs the wrapper: the wizard does not take it, keeps the Quill it ran,
// and `quill --version` through the entry ends with Quill's answer.
TEST(UserLine, AWrapperThatHandsOverToTheNextQuillIsNotTaken) {
  UserMachine m;
  const std::string quill = m.installQuillOutsideHome();
  const std::string home = m.home();
  const std::string answers = std::string("1\n1\n1\n") + kKey + "\n\n2\n";
  const std::string path = home + "/bin:" + home + "/.local/bin:" + m.tools() + "/bin:" + kSystemPath;
  ASSERT_EQ(m.runPiped(answers, path).status, 0);
  ASSERT_EQ(::system(("mkdir -p '" + home + "/bin'").c_str()), 0);
  pqtest::writeFile(home + "/bin/quill",
                    "#!/bin/sh\nme=$(dirname \"$0\")\n"
                    "PATH=$(printf %s \"$PATH\" | tr : '\\n' | grep -vx \"$me\" | paste -sd: -) exec quill \"$@\"\n",
                    0755);

  auto r = m.runPiped(answers, path);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(readFile(home + "/.local/bin/quill").find("exec '" + quill + "' \"$@\"\n"), std::string::npos);
  for (const std::string& via : {home + "/.local/bin/quill", home + "/bin/quill"}) {
    auto env = m.env(path);
    auto version = pqtest::runProgram({via, "--version"}, {.env = env, .timeoutMs = 10000});
    EXPECT_FALSE(version.timedOut) << via;
    EXPECT_EQ(version.out, "quill-cli 0.157.0\n") << via;
  }
}

}  // namespace

namespace {

// The user's own files and folders named like our temporaries, in every
// folder a run writes in, survive a cancelled run, a whole wizard run and
// a launch; what a killed run of ours left there (no living run holds it)
// goes with the first run that sweeps.
TEST(UserLine, TheUsersFilesNamedLikeOursSurviveEveryRun) {
  UserMachine m;
  const std::string quill = m.installQuillOutsideHome();
  (void)quill;
  const std::string home = m.home();
  const std::string root = m.root();
  const std::vector<std::string> folders = {home,
                                            home + "/Desktop",
                                            home + "/.local/bin",
                                            home + "/.local/share/applications",
                                            home + "/.quill",
                                            home + "/Documents/PineLark-Quill",
                                            root,
                                            root + "/profiles",
                                            root + "/launchers"};
  std::vector<std::string> users, killed;
  for (const std::string& f : folders) {
    ::system(("mkdir -p '" + f + "'").c_str());
    const bool inRoot = f.rfind(root, 0) == 0;
    for (const char* name : {".write-drafts", ".write-budget", ".pinelark-write-notes", "quill-9.tar.gz.partial"}) {
      // Inside the data directory, wholly ours, ".write-" and six letters is ours.
      if (inRoot && std::string_view(name).size() == 13) continue;
      pqtest::writeFile(f + "/" + name, "mine", 0600);
      users.push_back(f + "/" + name);
    }
    if (!inRoot) {
      pqtest::writeFile(f + "/.write-abc123", "mine", 0600);  // ours only inside the data directory
      users.push_back(f + "/.write-abc123");
    }
    ::system(("mkdir -p '" + f + "/.pinelark-check-abc123'").c_str());
    pqtest::writeFile(f + "/.pinelark-check-abc123/results.csv", "mine", 0600);
    users.push_back(f + "/.pinelark-check-abc123/results.csv");
    // The workspace only ever gets probe directories of ours.
    const std::string left = f + (inRoot                                   ? "/.write-k1ll3d"
                                  : f.ends_with("/Documents/PineLark-Quill") ? "/.pinelark-check-k1ll3d"
                                                                             : "/.pinelark-write-k1ll3d");
    if (left.ends_with("check-k1ll3d")) {
      ::system(("mkdir -p '" + left + "'").c_str());
      pqtest::writeFile(left + "/probe", "#!/bin/sh\nexit 0\n", 0700);
    } else {
      pqtest::writeFile(left, "half", 0600);
    }
    killed.push_back(left);
  }
  const std::string path = m.tools() + "/bin:" + kSystemPath;

  EXPECT_NE(m.runPiped("2\n", path).status, 0);  // cancelled at the start
  for (const auto& f : users) EXPECT_TRUE(pqtest::exists(f)) << "after a cancelled run: " << f;

  auto r = m.runPiped(std::string("1\n1\n1\n") + kKey + "\n\n2\n", path);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const auto& f : users) EXPECT_TRUE(pqtest::exists(f)) << "after the wizard: " << f;
  for (const auto& f : killed) EXPECT_FALSE(pqtest::exists(f)) << "left by a killed run: " << f;

  auto env = m.env(path);
  env.push_back("PINELARK_QUILL_ROOT=" + root);
  (void)pqtest::runProgram({PQ_TEST_BINARY, "launch", "pinelark"}, {.env = env, .input = "", .cwd = home});
  for (const auto& f : users) EXPECT_TRUE(pqtest::exists(f)) << "after a launch: " << f;
  for (const auto& f : users) EXPECT_EQ(readFile(f), "mine") << f;
}

}  // namespace
