#include "store/launchers.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "base/build_info.h"
#include "base/fd.h"
#include "base/sha256.h"
#include "base/text.h"
#include "fs/files.h"
#include "sys/platform.h"
#include "ui/ui.h"

namespace pq {

namespace {

// Follows links, unlike readRegularFile: /proc/self/exe is one.
Result<std::string> readProgram(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(osError(errno, path));
  return readOpenFile(fd.get(), path);
}

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// user-dirs.dirs beyond this is not the small file of settings it should be.
constexpr size_t kUserDirsLimit = 64 << 10;

// A desktop folder as the user's session may name it: an absolute path, or
// one below HOME; HOME itself means the folder is not set up.
std::string usableUserDir(const std::string& path, const std::string& home) {
  if (!isAbsolute(path) || cleanPath(path) == cleanPath(home)) return "";
  return path;
}

// One value of user-dirs.dirs, read as the desktop's own tools read the
// file (which a shell would source) but never run: double-quoted with
// backslash escapes, or bare up to white space; "$HOME" or "${HOME}" at
// its start is the home folder. Any other "$" is only text. A relative
// path is ignored, as the format says.
std::string userDirValue(std::string_view raw, const std::string& home) {
  raw = trimSpace(raw);
  std::string value;
  if (!raw.empty() && raw.front() == '"') {
    if (raw.size() < 2 || raw.back() != '"') return "";
    raw = raw.substr(1, raw.size() - 2);
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\\' && i + 1 < raw.size()) {
        value += raw[++i];
      } else if (raw[i] == '"') {
        return "";
      } else {
        value += raw[i];
      }
    }
  } else {
    const size_t end = raw.find_first_of(" \t#");
    value = std::string(raw.substr(0, end));
    if (value.find_first_of("\"'\\") != std::string::npos) return "";
  }
  for (std::string_view prefix : {"$HOME", "${HOME}"}) {
    if (value == prefix) return "";
    if (startsWith(value, std::string(prefix) + "/")) {
      return usableUserDir(joinPath({home, value.substr(prefix.size() + 1)}), home);
    }
  }
  return usableUserDir(value, home);
}

}  // namespace

std::string desktopFolder(const App& app) {
  const std::string fallback = joinPath({app.Home, "Desktop"});
  if (!app.OS.isLinux()) return fallback;
  auto text = readRegularFile(joinPath({configHome(app), "user-dirs.dirs"}), kUserDirsLimit);
  std::string found;
  bool set = false;
  for (const std::string& line : text ? split(*text, '\n') : std::vector<std::string>{}) {
    std::string_view l = trimSpace(line);
    if (!startsWith(l, "XDG_DESKTOP_DIR=")) continue;
    // The last setting counts, as when the file is sourced.
    found = userDirValue(l.substr(16), app.Home);
    set = true;
  }
  // A file that does not set it leaves the session's own variable.
  if (!set) {
    if (const char* v = std::getenv("XDG_DESKTOP_DIR"); v != nullptr) found = usableUserDir(v, app.Home);
  }
  return found.empty() ? fallback : found;
}

std::string menuFolder(const App& app) { return joinPath({dataHome(app), "applications"}); }

std::string desktopArg(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '\\':
      case '"':
      case '`':
      case '$':
        out += '\\';
        out += c;
        break;
      case '%':
        out += "%%";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

std::string launcherLabel(std::string_view profile) {
  if (profile == "pinelark") return "启动 Quill";
  if (profile == "pinelark-backup") return "启动 Quill（备用线路）";
  return "启动 Quill（自定义服务）";
}

std::string launcherScript(const std::string& root, const std::string& runner, const std::string& profile) {
  return "#!/bin/sh\n"
         "export PINELARK_QUILL_ROOT=" +
         shellQuote(root) + "\n" + shellQuote(runner) + " launch " + shellQuote(profile) +
         "\n"
         "result=$?\n"
         "if [ \"$result\" -ne 0 ] && [ -t 0 ]; then printf '启动未完成，请查看上方提示。按回车关闭窗口…'; read -r "
         "reply; fi\n"
         "exit \"$result\"\n";
}

// The string escapes every value of a desktop entry goes through, applied
// on top of the quoting of an Exec argument: a backslash doubles again, and
// a line break cannot start a key of its own.
std::string desktopValue(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string desktopEntry(const std::string& label, const std::string& runner, const std::string& profile) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" +
         desktopValue(label) +
         "\n"
         "Comment=PineLark Quill 命令行\n"
         "Exec=" +
         desktopValue(desktopArg(runner) + " launch " + profile) +
         "\n"
         "Terminal=true\n"
         "Categories=Development;\n";
}

Result<std::string> copyRunner(App& app, const RunnerOptions& options) {
  std::string source = options.Source;
  if (source.empty()) {
    auto self = platform::runningProgramPath();
    if (!self) return fail(self.error());
    source = *self;
  }
  // Read once: the digest names exactly the bytes that get copied.
  auto content = readProgram(source);
  if (!content) return fail(content.error());
  const std::string digest = sha256Hex(*content);
  const std::string runner = joinPath(
      {app.Root, "programs", std::string(build::kVersion) + "-" + digest.substr(0, 12), "pinelark-quill-setup"});
  struct stat st;
  if (::lstat(runner.c_str(), &st) == 0) {
    // Only a program of ours that can run is this build's runner; a link
    // (dangling or not) or anything else would leave every launcher broken.
    if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & S_IXUSR) != 0) return runner;
    return fail("启动入口使用的程序副本无效：" + runner + " 不是可运行的普通文件；请删除它后重新运行向导。");
  }
  if (auto w = atomicFile(runner, *content, 0700, false, Made::RootTemporary); !w) return fail(w.error());
  return runner;
}

Result<std::vector<std::string>> shortcuts(App& app, const std::string& runner, const std::string& profile) {
  const std::string ext = app.OS.isDarwin() ? ".command" : ".sh";
  const std::string label = launcherLabel(profile);
  const std::string script = launcherScript(app.Root, runner, profile);

  std::vector<std::string> written;
  const std::string launcher = joinPath({app.Root, "launchers", label + ext});
  if (auto w = atomicFile(launcher, script, 0700, true, Made::RootTemporary); !w) return fail(w.error());
  written.push_back(launcher);

  if (app.OS.isDarwin()) {
    const std::string desktop = desktopFolder(app);
    if (isDirectory(desktop)) {
      const std::string copy = joinPath({desktop, label + ext});
      if (atomicFile(copy, script, 0700, true)) {
        written.push_back(copy);
      } else {
        app.UI.say("桌面无法写入，请使用上方启动入口目录。");
      }
    }
    return written;
  }
  if (!app.OS.isLinux()) return written;

  const std::string entry = desktopEntry(label, runner, profile);
  const std::string menuEntry = joinPath({menuFolder(app), profile + "-quill.desktop"});
  if (atomicFile(menuEntry, entry, 0700, true)) {
    written.push_back(menuEntry);
  } else {
    app.UI.say("应用菜单无法写入，仍可使用 .sh 启动入口。");
  }

  const std::string desktop = desktopFolder(app);
  if (isDirectory(desktop)) {
    const std::string desktopFile = joinPath({desktop, label + ".desktop"});
    if (atomicFile(desktopFile, entry, 0700, true)) {
      written.push_back(desktopFile);
      app.UI.say("Linux 桌面若提示不信任此入口，请右键选择“允许启动”。");
    } else {
      app.UI.say("桌面无法写入，请使用上方启动入口目录。");
    }
  }
  return written;
}

}  // namespace pq
