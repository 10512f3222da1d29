#include "runtime/command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "fs/atomic_file.h"
#include "fs/files.h"
#include "sys/process.h"
#include "ui/ui.h"

namespace pq {

namespace {

constexpr std::string_view kEntryMarker = "# PineLark managed CLI command";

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
  // Reached while the wizard probes another quill: that one hands over to
  // whatever comes next on PATH, which is this entry, so recording it
  // would make the two run each other for ever.
  s += "\n[ -z \"${" + std::string(kProbeVariable) + ":-}\" ] || exit 97";
  s += "\nexport QUILL_HOME=" + shellQuote(app.QuillHome) + "\n";
  s += temporaryShell(app.Root);
  s += "exec " + shellQuote(executable) + " \"$@\"\n";
  return s;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// Inside fish's single quotes only the backslash and the quote are special.
std::string fishQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

struct StartupFile {
  std::string path;
  std::string name;  // as messages name it
  std::string block;
  bool optional;  // only updated when it exists
};

// The start-up files in the order they are updated: the home directory's,
// then zsh's own directory when ZDOTDIR moves it, then fish's.
std::vector<StartupFile> startupFiles(const App& app) {
  const std::string dir = commandDir(app);
  const std::string sh = pathBlock(dir);
  std::vector<StartupFile> files;
  for (const char* name : {".profile", ".bashrc", ".zprofile", ".zshrc", ".bash_login", ".bash_profile"}) {
    const bool optional = std::string_view(name) == ".bash_login" || std::string_view(name) == ".bash_profile";
    files.push_back({joinPath({app.Home, name}), name, sh, optional});
  }
  const std::string zdot = env("ZDOTDIR");
  if (isAbsolute(zdot) && cleanPath(zdot) != cleanPath(app.Home)) {
    for (const char* name : {".zprofile", ".zshrc"}) {
      const std::string path = joinPath({zdot, name});
      files.push_back({path, path, sh, false});
    }
  }
  const std::string fish = joinPath({configHome(app), "fish"});
  struct stat st;
  if ((::stat(fish.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) || lookPath("fish")) {
    const std::string path = joinPath({fish, "conf.d", "pinelark-quill.fish"});
    files.push_back({path, path, fishPathBlock(dir), false});
  }
  return files;
}

struct StartupUpdate {
  OwnFile target;  // the file replaced: a link's final target, else the file itself
  std::string content;
  // The user's own file keeps its mode (a dotfiles repository may track
  // it); one we create is private.
  mode_t mode = 0600;
};

mode_t currentMode(const OwnFile& file) {
  struct stat st;
  const int rc = file.dir ? ::fstatat(file.dir->get(), file.name.c_str(), &st, AT_SYMLINK_NOFOLLOW)
                          : ::lstat(file.path.c_str(), &st);
  return rc == 0 ? static_cast<mode_t>(st.st_mode & 07777) : 0600;
}

std::string linkRefused(const std::string& name) {
  return "无法更新终端 PATH：" + name + "（它是链接，指向的不是当前用户的普通文件）";
}

std::string hardLinked(const std::string& name) {
  return "无法更新终端 PATH：" + name + " 有多个硬链接，改写会把它们分成两个文件；请先把它改为普通文件或符号链接。";
}

// A start-up file found link by link (fs/files.h), or the refusal to name.
Result<OwnFile> startupTarget(const StartupFile& f) {
  Resolved r = resolveOwnFile(f.path);
  switch (r.refusal) {
    case Refusal::None:
      break;
    case Refusal::OthersControl:
      return fail(r.message);
    case Refusal::NotOurs:
      return fail(linkRefused(f.name));
    case Refusal::Unreadable:
      return fail("无法更新终端 PATH：" + f.name);
  }
  // Replacing one name of a hard-linked file would split it in two.
  if (r.file.exists && r.file.links > 1) return fail(hardLinked(f.name));
  return std::move(r.file);
}

// Reads every start-up file and works out its new content, refusing before
// anything is written. A linked file (a dotfiles repository) is read
// through the link and, when it needs a change, replaced at its final
// target, which must be a regular file of ours.
Result<std::vector<StartupUpdate>> planStartupFiles(const App& app) {
  std::vector<StartupUpdate> updates;
  for (const StartupFile& f : startupFiles(app)) {
    auto target = startupTarget(f);
    if (!target) return fail(target.error());
    std::string content;
    if (!target->exists) {
      if (f.optional) continue;
    } else {
      auto read = readOwnFile(*target, kStartupLimit);
      if (!read) return fail("无法更新终端 PATH：" + f.name);
      content = std::move(*read);
    }
    auto updated = updateStartupBlock(content, f.block);
    if (!updated) return fail("终端配置标记不完整：" + f.name);
    if (*updated == content) continue;
    const mode_t mode = target->exists ? currentMode(*target) : 0600;
    updates.push_back({std::move(*target), std::move(*updated), mode});
  }
  return updates;
}

}  // namespace

std::vector<std::string> startupFilesWithBlock(const App& app) {
  std::vector<std::string> out;
  for (const StartupFile& f : startupFiles(app)) {
    auto content = readRegularFile(f.path, kStartupLimit);
    if (content && contains(*content, kPathBlockBegin)) out.push_back(f.name);
  }
  return out;
}

Result<std::vector<std::string>> checkStartupFiles(const App& app) {
  const std::string entry = commandEntry(app);
  struct stat st;
  // Another tool's entry means no start-up file is touched.
  if (::lstat(entry.c_str(), &st) == 0 && !managedEntry(entry)) return std::vector<std::string>{};
  auto plan = planStartupFiles(app);
  if (!plan) return fail(plan.error());
  std::vector<std::string> folders;
  for (const StartupUpdate& u : *plan) folders.push_back(parentDir(u.target.path));
  return folders;
}

std::vector<std::string> startupFolders(const App& app) {
  std::vector<std::string> folders;
  for (const StartupFile& f : startupFiles(app)) {
    folders.push_back(parentDir(f.path));
    if (auto target = startupTarget(f); target && target->linked) folders.push_back(parentDir(target->path));
  }
  return folders;
}

std::string commandEntry(const App& app) { return joinPath({commandDir(app), "quill"}); }

std::string pathBlock(const std::string& commandDirectory) {
  std::string b = "\n";
  b += kPathBlockBegin;
  b += "\nexport PATH=" + shellQuote(commandDirectory) + ":\"$PATH\"\n";
  b += kPathBlockEnd;
  b += "\n";
  return b;
}

std::string fishPathBlock(const std::string& commandDirectory) {
  std::string b = "\n";
  b += kPathBlockBegin;
  b += "\nset -gx PATH " + fishQuote(commandDirectory) + " $PATH\n";
  b += kPathBlockEnd;
  b += "\n";
  return b;
}

Result<std::string> updateStartupBlock(std::string_view content, std::string_view block) {
  std::string out(content);
  size_t begin = findWholeLine(out, kPathBlockBegin, 0);
  if (begin != std::string::npos) {
    size_t end = findWholeLine(out, kPathBlockEnd, begin + kPathBlockBegin.size());
    if (end == std::string::npos) return fail("终端配置标记不完整：");
    out.erase(begin, end + kPathBlockEnd.size() - begin);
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

bool isCommandEntry(const App& app, const std::string& path) {
  const std::string entry = commandEntry(app);
  if (path == entry) return true;
  struct stat found, ours;
  if (path.empty() || ::stat(path.c_str(), &found) != 0) return false;
  // The entry itself, not what a link in its place leads to: such a link
  // is another tool's, and the Quill it leads to is no entry of ours.
  if (::lstat(entry.c_str(), &ours) == 0 && S_ISREG(ours.st_mode) && found.st_dev == ours.st_dev &&
      found.st_ino == ours.st_ino) {
    return true;
  }
  return managedEntry(path);
}

std::string resolveCommand(const App& app, const std::string& path) {
  if (!isCommandEntry(app, path)) return path;
  auto text = readRegularFile(recordPath(app), kRecordLimit);
  if (!text) return "";
  auto state = json::decodeState(*text);
  // A record naming the entry, by any spelling (as an earlier run that
  // compared paths as text could write), would have it run itself.
  if (!state || isCommandEntry(app, state->Executable)) return "";
  return state->Executable;
}

Result<bool> installCommand(App& app, const std::string& executable) {
  const std::string exe = resolveCommand(app, executable);
  if (exe.empty()) return fail("原 CLI 启动入口无效，请重新运行向导安装");

  const std::string entry = commandEntry(app);
  struct stat st;
  if (::lstat(entry.c_str(), &st) == 0 && !managedEntry(entry)) {
    app.UI.say("%s", "现有 ~/.local/bin/quill 由其他工具管理，保持原样；可使用生成的启动入口。");
    return false;
  }

  // Every start-up file is read and judged before the first write, so a
  // refusal leaves nothing half-done.
  auto updates = planStartupFiles(app);
  if (!updates) return fail(updates.error());

  State record;
  record.Executable = exe;
  record.QuillHome = app.QuillHome;
  if (auto w = atomicFile(recordPath(app), json::encodeState(record), 0600, true, Made::RootTemporary); !w)
    return fail(w.error());
  if (auto w = atomicFile(entry, entryScript(app, exe), 0700, true); !w) return fail(w.error());
  for (const StartupUpdate& u : *updates) {
    if (auto w = replaceOwnFile(u.target, u.content, u.mode, true); !w) return fail(w.error());
  }

  // Put first even when already listed, so this run and its children find
  // the entry before any other quill. An unset PATH gets no empty element,
  // which would search the current directory.
  const char* old = std::getenv("PATH");
  std::string path = commandDir(app);
  if (old != nullptr && *old != '\0') path += ":" + std::string(old);
  if (::setenv("PATH", path.c_str(), 1) != 0) return fail(osError(errno));
  return true;
}

std::vector<std::string> startupFilePaths(const App& app) {
  std::vector<std::string> paths;
  for (const StartupFile& f : startupFiles(app)) paths.push_back(f.path);
  return paths;
}

Result<OwnFile> startupFileTarget(const std::string& path, const std::string& name) {
  return startupTarget({path, name, "", false});
}

bool managedCommandEntry(const std::string& entry) { return managedEntry(entry); }

}  // namespace pq
