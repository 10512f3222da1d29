#include "launch/status.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

#include "base/build_info.h"
#include "base/diagnostics.h"
#include "base/json.h"
#include "base/lines.h"
#include "base/proxy_env.h"
#include "base/redact.h"
#include "base/text.h"
#include "configwriter/toml.h"
#include "fs/files.h"
#include "runtime/command.h"
#include "store/leftovers.h"
#include "sys/process.h"
#include "ui/ui.h"

namespace pq {

namespace {

constexpr size_t kFileLimit = 1 << 20;

// What a saved line's Quill configuration says; never the key itself.
struct LineConfig {
  std::string base;
  std::string model;
  size_t keyLength = 0;
  std::string keyEnd;  // its last four characters
};

std::optional<LineConfig> readLineConfig(const std::string& path) {
  auto text = readRegularFile(path, kFileLimit);
  if (!text) return std::nullopt;
  auto parsed = toml::parse(*text);
  if (!parsed) return std::nullopt;
  const toml::table& doc = parsed.table();
  LineConfig c;
  c.model = doc["model"].value_or(std::string());
  const std::string id = doc["model_provider"].value_or(std::string());
  const auto provider = doc["model_providers"][id];
  // Quill's address carries "/v1"; the user chose and sees the base.
  c.base = provider["base_url"].value_or(std::string());
  if (endsWith(c.base, "/v1")) c.base.resize(c.base.size() - 3);
  const std::string key = provider["experimental_bearer_token"].value_or(std::string());
  // Should anything below repeat the key, the screen gate removes it.
  addSecret(key);
  c.keyLength = key.size();
  // Only the tail a user recognises on their key page; a short key shows
  // nothing of itself.
  if (key.size() >= 12) c.keyEnd = key.substr(key.size() - 4);
  return c;
}

bool executableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The first line of `quill --version`, or "".
std::string quillVersion(const std::string& path) {
  ProcessOptions opts;
  opts.Args = {path, "--version"};
  opts.Limit = std::chrono::seconds(15);
  opts.OutputCap = 4096;
  ProcessResult r = runProcess(opts);
  if (!r.succeeded()) return "";
  return std::string(trimSpace(r.Output.substr(0, r.Output.find('\n'))));
}

std::string proxyVariables() {
  std::string out;
  const auto show = [&out](std::string_view name, bool list) {
    const char* v = std::getenv(name.data());
    if (v == nullptr) return;
    if (!out.empty()) out += "；";
    out += std::string(name) + "=" + (list || *v == '\0' ? std::string(v) : proxyForDisplay(v));
  };
  for (const std::string_view name : kProxyVariables) show(name, false);
  for (const std::string_view name : kNoProxyVariables) show(name, true);
  return out.empty() ? "未设置" : out;
}

// The report as it is written: each line through the one gate for the
// screen, since every line holds outside text (paths, addresses, a Quill's
// answer), and the first problem found kept for the verdict.
class Report {
 public:
  explicit Report(App& app) : app_(app) {}

  void say(const std::string& line) { app_.UI.say("%s", screenText(line).c_str()); }
  void note(std::string problem) {
    if (problem_.empty()) problem_ = std::move(problem);
  }

  void folders() {
    say("pinelark-quill-setup " + std::string(build::kVersion) + "（" + app_.OS.name() + " · " + app_.Arch + "）");
    struct stat st;
    const bool rootThere = ::stat(app_.Root.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    say("数据目录：" + app_.Root + (rootThere ? "" : "（不存在）"));
    say("Quill 配置目录：" + app_.QuillHome);
  }

  // One saved line: its address, model and key, then the Quill it starts.
  // True when it can be launched.
  bool line(const std::string& profile) {
    const std::string path = joinPath({app_.Root, "profiles", profile + ".json"});
    struct stat ps;
    if (::lstat(path.c_str(), &ps) != 0 && errno == ENOENT) {
      say("线路 " + profile + "：未保存");
      return false;
    }
    auto text = readRegularFile(path, kFileLimit);
    if (!text) {
      say("线路 " + profile + "：无法读取 " + path + "（" + text.error().text() + "）");
      note("线路 " + profile + " 的启动配置无法读取：" + path);
      return false;
    }
    auto state = json::decodeState(*text);
    if (!state || state->Profile != profile) {
      say("线路 " + profile + "：启动配置无效（" + path + "）");
      note("线路 " + profile + " 的启动配置无效：" + path);
      return false;
    }
    const bool keyed = lineConfig(profile, joinPath({state->QuillHome, profile + ".config.toml"}));
    return quill(profile, state->Executable) && keyed;
  }

  void command() {
    const std::string entry = commandEntry(app_);
    const auto found = lookPath("quill");
    if (!found) {
      say("quill 命令：PATH 中没有（命令入口 " + entry + (executableFile(entry) ? " 存在" : " 不存在") + "）");
    } else if (isCommandEntry(app_, *found)) {
      say("quill 命令：" + *found + "（本程序的命令入口）");
    } else {
      say("quill 命令：" + *found + "（其他程序，排在命令入口 " + entry + " 之前）");
    }
  }

  void startupFiles() {
    std::string files;
    for (const auto& f : startupFilesWithBlock(app_)) files += (files.empty() ? "" : "、") + f;
    say("含有 PATH 设置的启动文件：" + (files.empty() ? std::string("无") : files));
  }

  void leftovers() {
    const auto left = runLeftovers(app_, app_.QuillHome);
    if (left.empty()) {
      say("遗留的临时文件：无");
      return;
    }
    std::string names;
    for (size_t i = 0; i < left.size() && i < 5; ++i) names += (i == 0 ? "" : "、") + left[i];
    if (left.size() > 5) names += " 等 " + std::to_string(left.size()) + " 个";
    say("遗留的临时文件（下次运行向导时清除）：" + names);
  }

  void proxies() { say("代理变量：" + proxyVariables()); }

  // The last line and the exit status.
  int verdict(bool launchable) {
    if (!launchable) note("没有可以启动的线路，请运行 pinelark-quill-setup 完成配置");
    if (!problem_.empty()) {
      say("问题：" + problem_);
      return 1;
    }
    say("状态：可以启动");
    return 0;
  }

 private:
  // The line's address, model and key as Quill's configuration holds them;
  // true when a key is there.
  bool lineConfig(const std::string& profile, const std::string& configPath) {
    auto config = readLineConfig(configPath);
    if (!config) {
      say("线路 " + profile + "：Quill 配置文件缺失或无法读取（" + configPath + "）");
      note("线路 " + profile + " 的 Quill 配置文件缺失或无法读取：" + configPath);
      return false;
    }
    std::string key = config->keyLength == 0 ? "无 Key" : "Key " + std::to_string(config->keyLength) + " 个字符";
    if (!config->keyEnd.empty()) key += "，末尾 " + config->keyEnd;
    say("线路 " + profile + "：" + config->base + " · 模型 " + config->model + " · " + key);
    return config->keyLength > 0;
  }

  // The Quill the line starts and its version; true when it runs.
  bool quill(const std::string& profile, const std::string& executable) {
    const bool runs = executableFile(executable);
    const std::string version = runs ? quillVersion(executable) : "";
    say("  Quill：" + executable +
        (runs ? (version.empty() ? "（版本未知）" : "（" + version + "）") : "（不存在或不能运行）"));
    if (!runs) note("线路 " + profile + " 的 Quill 不存在或不能运行：" + executable);
    return runs;
  }

  App& app_;
  std::string problem_;
};

}  // namespace

int status(App& app) {
  Report report(app);
  report.folders();
  bool launchable = false;
  for (const std::string_view profile : kProfiles) launchable = report.line(std::string(profile)) || launchable;
  report.command();
  report.startupFiles();
  report.leftovers();
  report.proxies();
  return report.verdict(launchable);
}

}  // namespace pq
