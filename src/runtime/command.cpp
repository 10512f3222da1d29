#include "runtime/command.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "base/json.h"
#include "base/text.h"
#include "fs/files.h"
#include "ui/ui.h"

namespace pq {

namespace {

constexpr std::string_view kEntryMarker = "# PineLark managed CLI command";
constexpr std::string_view kBeginMarker = "# >>> PineLark Quill CLI >>>";
constexpr std::string_view kEndMarker = "# <<< PineLark Quill CLI <<<";

// A start-up file or a command record beyond this is not ours to load whole.
constexpr size_t kStartupLimit = 16 << 20;
constexpr size_t kRecordLimit = 1 << 20;

std::string recordPath(const App& app) { return joinPath({app.Root, "cli-command.json"}); }

bool managedEntry(const std::string& entry) {
  auto content = readRegularFile(entry, kStartupLimit);
  return content && contains(*content, kEntryMarker);
}

std::string entryScript(const App& app, const std::string& executable) {
  std::string s = "#!/bin/sh\n";
  s += kEntryMarker;
  s += "\nexport QUILL_HOME=" + shellQuote(app.QuillHome) + "\n";
  s += temporaryShell(app.Root);
  s += "exec " + shellQuote(executable) + " \"$@\"\n";
  return s;
}

}  // namespace

std::string commandEntry(const App& app) { return joinPath({commandDir(app), "quill"}); }

std::string pathBlock(const std::string& commandDirectory) {
  std::string b = "\n";
  b += kBeginMarker;
  b += "\nexport PATH=" + shellQuote(commandDirectory) + ":\"$PATH\"\n";
  b += kEndMarker;
  b += "\n";
  return b;
}

Result<std::string> updateStartupBlock(std::string_view content, std::string_view block) {
  std::string out(content);
  size_t begin = out.find(kBeginMarker);
  if (begin != std::string::npos) {
    size_t end = out.find(kEndMarker, begin);
    if (end == std::string::npos) return fail("终端配置标记不完整：");
    out.erase(begin, end + kEndMarker.size() - begin);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  out += block;
  return out;
}

bool pathContains(std::string_view list, std::string_view directory) {
  if (list.empty()) return false;
  const std::string want = cleanPath(directory);
  for (const std::string& elem : split(list, ':')) {
    if (elem.empty()) continue;
    if (cleanPath(elem) == want) return true;
  }
  return false;
}

std::string resolveCommand(const App& app, const std::string& path) {
  const std::string entry = commandEntry(app);
  if (path != entry) return path;
  auto text = readRegularFile(recordPath(app), kRecordLimit);
  if (!text) return "";
  auto state = json::decodeState(*text);
  if (!state || state->Executable == entry) return "";
  return state->Executable;
}

Status installCommand(App& app, const std::string& executable) {
  const std::string exe = resolveCommand(app, executable);
  if (exe.empty()) return fail("原 CLI 启动入口无效，请重新运行向导安装");

  const std::string entry = commandEntry(app);
  struct stat st;
  if (::lstat(entry.c_str(), &st) == 0 && !managedEntry(entry)) {
    app.UI.say("%s", "现有 ~/.local/bin/quill 由其他工具管理，保持原样；可使用生成的启动入口。");
    return {};
  }

  State record;
  record.Executable = exe;
  record.QuillHome = app.QuillHome;
  if (auto w = atomicFile(recordPath(app), json::encodeState(record), 0600, true); !w) return w;
  if (auto w = atomicFile(entry, entryScript(app, exe), 0700, true); !w) return w;

  const std::string dir = commandDir(app);
  const std::string block = pathBlock(dir);
  for (const char* name : {".profile", ".bashrc", ".zprofile", ".zshrc", ".bash_login", ".bash_profile"}) {
    const std::string file = joinPath({app.Home, name});
    const bool optional = std::string_view(name) == ".bash_login" || std::string_view(name) == ".bash_profile";
    std::string content;
    if (::lstat(file.c_str(), &st) != 0) {
      if (errno != ENOENT) return fail(std::string("无法更新终端 PATH：") + name);
      if (optional) continue;
    } else {
      auto read = readRegularFile(file, kStartupLimit);
      if (!read) return fail(std::string("无法更新终端 PATH：") + name);
      content = std::move(*read);
    }
    auto updated = updateStartupBlock(content, block);
    if (!updated) return fail(std::string("终端配置标记不完整：") + name);
    if (*updated == content) continue;
    if (auto w = atomicFile(file, *updated, 0600, true); !w) return w;
  }

  // Put first even when already listed, so this run and its children find
  // the entry before any other quill. An unset PATH gets no empty element,
  // which would search the current directory.
  const char* old = std::getenv("PATH");
  std::string path = dir;
  if (old != nullptr && *old != '\0') path += ":" + std::string(old);
  if (::setenv("PATH", path.c_str(), 1) != 0) return fail(osError(errno));
  return {};
}

}  // namespace pq
