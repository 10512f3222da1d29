#include "store/uninstall.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>

#include "base/fd.h"
#include "base/lines.h"
#include "base/sha256.h"
#include "base/text.h"
#include "fs/atomic_file.h"
#include "fs/files.h"
#include "runtime/command.h"
#include "runtime/install.h"
#include "store/launchers.h"
#include "store/leftovers.h"
#include "sys/platform.h"
#include "ui/ui.h"

namespace pq {

namespace {

constexpr size_t kFileLimit = 16 << 20;
const char* const kRootFolders[] = {"launchers", "profiles", "runtimes", "downloads", "programs", "tmp"};

// The order of the groups is the order of removal. Each step leaves a state
// the next run still recognises: the launchers go before the runner copies
// they name, and the command record, by which a run finds the data
// directory, goes last but for the empty folders.
enum class Group { Path, Command, Launchers, Desktop, Profiles, Runtimes, Downloads, Runners, Record, Folders };

const char* groupTitle(Group g) {
  switch (g) {
    case Group::Path:
      return "终端 PATH 设置（只去掉标记段，其余内容不变）：";
    case Group::Command:
      return "quill 命令入口：";
    case Group::Launchers:
      return "启动入口：";
    case Group::Desktop:
      return "桌面和应用菜单入口：";
    case Group::Profiles:
      return "启动配置：";
    case Group::Runtimes:
      return "已安装的 Quill：";
    case Group::Downloads:
      return "下载的安装包：";
    case Group::Runners:
      return "启动入口使用的程序副本：";
    case Group::Record:
      return "命令记录：";
    case Group::Folders:
      return "数据目录（清空后删除）：";
  }
  return "";
}

enum class Action { Rewrite, Unlink, Tree, Rmdir };

// What the plan saw of an entry. Before the entry goes, it must still be
// that one: the user may edit a file while the question is open, or a
// wizard may replace it.
struct Seen {
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t type = 0;
  off_t size = 0;     // regular files
  time_t mtime = 0;   // regular files
  // The inode's change time, which catches a change in place that keeps
  // the size and the modification time, and a folder's new entries.
  time_t ctime = 0;
  long ctimeNanos = 0;
  std::string digest;  // of a regular file's content, where it was small enough to read
  std::string tree;    // a folder removed whole: every entry below it, as above
  bool operator==(const Seen&) const = default;
};

// An entry as it is now, and a regular file's content where it can be read.
struct Look {
  Seen seen;
  std::optional<std::string> content;
};

struct Removal {
  Group group;
  Action action;
  std::string path;
  std::string shown;  // as listed; empty: not listed
  std::string content;  // Rewrite: the new content
  mode_t mode = 0600;
  uint64_t bytes = 0;  // shown when not zero
  // A start-up file: read, replaced or removed through the directory its
  // link-by-link check held; `startup` is its name as listed, which must
  // still lead to the same file when it is changed.
  std::optional<OwnFile> own;
  std::string startup;
  std::optional<Seen> seen;  // Rewrite, Unlink, Tree: what the plan judged
};

struct Kept {
  std::string path;
  std::string why;
};

struct Plan {
  std::vector<Removal> remove;
  std::vector<Kept> keep;
  size_t startupCopies = 0;
};

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

std::string stripLineFeeds(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return std::string(s);
}

bool ownRegular(const std::string& path, struct stat* out = nullptr) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return false;
  if (out != nullptr) *out = st;
  return true;
}

bool ownDirectory(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

std::vector<std::string> entries(const std::string& dir) {
  auto names = listNames(dir);
  if (!names) return {};
  std::sort(names->begin(), names->end());
  return *names;
}

// The ".bak-" copies made beside `path`, newest first.
std::vector<std::string> backupCopies(const std::string& path) {
  const std::string dir = parentDir(path);
  const std::string prefix = path.substr(path.rfind('/') + 1) + ".bak-";
  std::vector<std::pair<uint64_t, std::string>> found;
  for (const std::string& name : entries(dir)) {
    // The copy's name: the file's, ".bak-" and the nanoseconds.
    std::string_view stamp = std::string_view(name).substr(std::min(name.size(), prefix.size()));
    if (!startsWith(name, prefix) || stamp.empty() || stamp.size() > 20 ||
        !std::all_of(stamp.begin(), stamp.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    const std::string full = joinPath({dir, name});
    if (!ownRegular(full)) continue;
    found.emplace_back(std::strtoull(name.c_str() + prefix.size(), nullptr, 10), full);
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

bool isHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}
bool isDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// VERSION-DIGEST12 (runner folders), optionally -YYYYMMDDhhmmss (runtimes).
bool versionedName(std::string_view name, bool stamped) {
  if (stamped && name.size() > 15 && name[name.size() - 15] == '-' && isDigits(name.substr(name.size() - 14))) {
    name.remove_suffix(15);
  }
  if (name.size() < 14 || name[name.size() - 13] != '-' || !isHex(name.substr(name.size() - 12))) return false;
  return name[0] >= '0' && name[0] <= '9';
}

uint64_t treeBytes(const std::string& path) {
  static thread_local uint64_t total;
  total = 0;
  ::nftw(
      path.c_str(),
      [](const char*, const struct stat* st, int type, FTW*) {
        if (type == FTW_F) total += static_cast<uint64_t>(st->st_size);
        return 0;
      },
      32, FTW_PHYS);
  return total;
}

// The entry at `path` (through its checked directory when `own` has one),
// never following a link.
// Every entry below `path` (not following links) with its facts, sorted,
// as one digest: a file added, removed, replaced or changed anywhere in the
// tree changes it.
std::string treeFingerprint(const std::string& path) {
  static thread_local std::vector<std::string>* lines;
  static thread_local size_t prefix;
  std::vector<std::string> collected;
  lines = &collected;
  prefix = path.size();
  ::nftw(
      path.c_str(),
      [](const char* p, const struct stat* st, int, FTW*) {
        const struct timespec changed = platform::changeTime(*st);
        lines->push_back(std::string(p + std::min(prefix, std::strlen(p))) + '\0' + std::to_string(st->st_mode) + ' ' +
                         std::to_string(st->st_ino) + ' ' + std::to_string(st->st_size) + ' ' +
                         std::to_string(changed.tv_sec) + '.' + std::to_string(changed.tv_nsec));
        return 0;
      },
      32, FTW_PHYS);
  std::sort(collected.begin(), collected.end());
  Sha256 sha;
  for (const std::string& l : collected) sha.update(l.data(), l.size() + 1);
  return sha.hex();
}

std::optional<Look> look(const std::string& path, const std::optional<OwnFile>& own = std::nullopt,
                         bool wholeTree = false) {
  struct stat st;
  const bool viaDir = own && own->dir;
  const int rc = viaDir ? ::fstatat(own->dir->get(), own->name.c_str(), &st, AT_SYMLINK_NOFOLLOW)
                        : ::lstat(path.c_str(), &st);
  if (rc != 0) return std::nullopt;
  Look l;
  l.seen.dev = st.st_dev;
  l.seen.ino = st.st_ino;
  l.seen.type = st.st_mode & S_IFMT;
  const struct timespec changed = platform::changeTime(st);
  l.seen.ctime = changed.tv_sec;
  l.seen.ctimeNanos = changed.tv_nsec;
  if (wholeTree && S_ISDIR(st.st_mode)) l.seen.tree = treeFingerprint(path);
  if (!S_ISREG(st.st_mode)) return l;
  l.seen.size = st.st_size;
  l.seen.mtime = st.st_mtime;
  if (static_cast<uint64_t>(st.st_size) <= kFileLimit) {
    auto content = own ? readOwnFile(*own, kFileLimit) : readRegularFile(path, kFileLimit);
    if (content) {
      l.seen.digest = sha256Hex(*content);
      l.content = std::move(*content);
    }
  }
  return l;
}

// Whether another run holds the file (a download still being written).
bool heldByLivingRun(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return false;
  if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) return false;
  return errno == EWOULDBLOCK;
}

// What we would write, with one part (the runner path) free: the text
// before and after it.
struct Shape {
  std::string head;
  std::string tail;
};
constexpr std::string_view kHole = "\x01";

Shape shapeOf(const std::string& text, std::string_view hole) {
  size_t at = text.find(hole);
  if (at == std::string::npos) return {text, ""};
  return {text.substr(0, at), text.substr(at + hole.size())};
}

bool fits(std::string_view content, const Shape& s) {
  if (content.size() <= s.head.size() + s.tail.size()) return false;
  if (!startsWith(content, s.head) || !endsWith(content, s.tail)) return false;
  std::string_view middle = content.substr(s.head.size(), content.size() - s.head.size() - s.tail.size());
  return middle.find('\n') == std::string_view::npos;
}

bool fitsAny(std::string_view content, const std::vector<Shape>& shapes) {
  return std::any_of(shapes.begin(), shapes.end(), [&](const Shape& s) { return fits(content, s); });
}

class Planner {
 public:
  explicit Planner(App& app) : app_(app) {}

  Plan make() {
    for (const std::string& r : roots()) {
      App at = app_;
      at.Root = r;
      sweepRunLeftovers(at, app_.QuillHome);
    }
    startupFiles();
    commandEntry();
    for (const std::string& r : roots()) ourFiles(r);
    desktopEntries();
    for (const std::string& r : roots()) dataFolders(r);
    keepTheUsers();
    std::stable_sort(plan_.remove.begin(), plan_.remove.end(),
                     [](const Removal& a, const Removal& b) { return a.group < b.group; });
    return std::move(plan_);
  }

 private:
  // Every data directory a run of ours may have used.
  std::vector<std::string> roots() {
    std::vector<std::string> all = {app_.Root};
    if (std::string o = env("PINELARK_QUILL_ROOT"); !o.empty() && o[0] == '/') all.push_back(o);
    if (auto config = userConfigDir(app_.OS)) all.push_back(joinPath({*config, "PineLarkQuill"}));
    for (const std::string& c : dataDirCandidates(app_.Home, app_.Root)) all.push_back(c);
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const std::string& r : all) {
      if (!isAbsolute(r) || !seen.insert(cleanPath(r)).second) continue;
      if (ownDirectory(r)) out.push_back(r);
    }
    return out;
  }

  void add(Group g, Action a, const std::string& path, bool listed = true, uint64_t bytes = 0,
           std::optional<Seen> seen = std::nullopt) {
    if (!seen && a != Action::Rmdir) {
      // Not there any more: nothing to remove.
      auto now = look(path, std::nullopt, a == Action::Tree);
      if (!now) return;
      seen = std::move(now->seen);
    }
    plan_.remove.push_back(
        {.group = g, .action = a, .path = path, .shown = listed ? path : "", .bytes = bytes, .seen = std::move(seen)});
  }
  void keep(const std::string& path, std::string why) { plan_.keep.push_back({path, std::move(why)}); }

  void startupFiles() {
    std::vector<std::string> paths = startupFilePaths(app_);
    paths.push_back(joinPath({configHome(app_), "fish", "conf.d", "pinelark-quill.fish"}));
    std::set<std::string> seen;
    for (const std::string& path : paths) {
      if (!seen.insert(path).second) continue;
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0) continue;
      // Found and checked link by link as the wizard's update does: a link
      // is written through only to a regular file of ours.
      const bool linked = S_ISLNK(st.st_mode);
      if (!linked && !S_ISREG(st.st_mode)) continue;
      auto real = startupFileTarget(path, path);
      if (!real) {
        std::string why = real.error().text();
        // The refusal is a sentence of its own; the note follows it.
        if (endsWith(why, "。")) why.resize(why.size() - std::string_view("。").size());
        keep(path, why + "，未改动");
        continue;
      }
      const std::string target = real->path;
      struct stat ts;
      auto seen = look(target, *real);
      const int looked = real->dir ? ::fstatat(real->dir->get(), real->name.c_str(), &ts, AT_SYMLINK_NOFOLLOW)
                                   : ::lstat(target.c_str(), &ts);
      if (!seen || !seen->content || looked != 0) {
        keep(path, "无法读取，未改动");
        continue;
      }
      const std::string* content = &*seen->content;
      std::vector<std::string> copies;
      for (const std::string& copy : backupCopies(target)) {
        if (auto text = readRegularFile(copy, kFileLimit)) copies.push_back(std::move(*text));
      }
      plan_.startupCopies += copies.size();
      auto restored = withoutPathBlock(*content, copies);
      if (!restored) {
        keep(path, "PATH 标记不完整，未改动；请手动检查");
        continue;
      }
      if (!*restored) continue;
      // A block pasted twice: the later ones go as well, so that a second
      // uninstall finds nothing.
      for (int i = 0; i < 16; ++i) {
        auto more = withoutPathBlock((*restored)->Content, {});
        if (!more || !*more) break;
        (*restored)->Content = std::move((*more)->Content);
      }
      const std::string shown = linked ? path + " → " + target : path;
      if ((*restored)->Remove && !linked) {
        plan_.remove.push_back({.group = Group::Path,
                                .action = Action::Unlink,
                                .path = target,
                                .shown = shown,
                                .own = *real,
                                .startup = path,
                                .seen = seen->seen});
      } else {
        plan_.remove.push_back({.group = Group::Path,
                                .action = Action::Rewrite,
                                .path = target,
                                .shown = shown,
                                .content = std::move((*restored)->Content),
                                .mode = static_cast<mode_t>(ts.st_mode & 07777),
                                .own = *real,
                                .startup = path,
                                .seen = seen->seen});
      }
    }
  }

  void commandEntry() {
    const std::string entry = pq::commandEntry(app_);
    struct stat st;
    if (::lstat(entry.c_str(), &st) == 0) {
      if (managedCommandEntry(entry)) {
        add(Group::Command, Action::Unlink, entry);
      } else {
        keep(entry, "不是本程序写入的命令入口（没有本程序的标记），保留");
      }
    }
    // Its earlier versions carry the marker too: they are copies of ours.
    for (const std::string& copy : backupCopies(entry)) {
      if (managedCommandEntry(copy)) add(Group::Command, Action::Unlink, copy);
    }
  }

  // A file of ours when it is what we would write; its ".bak-" copies the
  // same. One the user changed stays.
  void judge(Group g, const std::string& path, const std::vector<Shape>& shapes) {
    std::vector<std::string> candidates;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) candidates.push_back(path);
    for (const std::string& copy : backupCopies(path)) candidates.push_back(copy);
    for (const std::string& c : candidates) {
      // Judged and remembered from one look, so the removal compares with
      // exactly what was judged.
      auto now = ownRegular(c) ? look(c) : std::nullopt;
      if (now && now->content && fitsAny(*now->content, shapes)) {
        add(g, Action::Unlink, c, true, 0, now->seen);
      } else {
        keep(c, "与本程序写入的内容不同（可能被手动修改过），保留");
      }
    }
  }

  std::vector<Shape> launcherShapes(const std::string& root, const std::string& profile) {
    return {shapeOf(launcherScript(root, std::string(kHole), profile), shellQuote(kHole))};
  }

  void ourFiles(const std::string& root) {
    const std::string ext = app_.OS.isDarwin() ? ".command" : ".sh";
    for (const std::string_view name : kProfiles) {
      const std::string profile(name);
      judge(Group::Launchers, joinPath({root, "launchers", launcherLabel(profile) + ext}),
            launcherShapes(root, profile));
      const std::string saved = joinPath({root, "profiles", profile + ".json"});
      if (ownRegular(saved)) add(Group::Profiles, Action::Unlink, saved);
      for (const std::string& copy : backupCopies(saved)) add(Group::Profiles, Action::Unlink, copy);
    }

    const std::string runtimes = joinPath({root, "runtimes"});
    for (const std::string& name : entries(runtimes)) {
      const std::string path = joinPath({runtimes, name});
      if (versionedName(name, true) && ownDirectory(path)) {
        add(Group::Runtimes, Action::Tree, path, true, treeBytes(path));
      }
    }
    const std::string downloads = joinPath({root, "downloads"});
    for (const std::string& name : entries(downloads)) {
      const std::string path = joinPath({downloads, name});
      struct stat st;
      if (!ourDownloadName(name) || !ownRegular(path, &st)) continue;
      if (heldByLivingRun(path)) {
        keep(path, "另一个正在运行的向导正在使用，保留");
        continue;
      }
      add(Group::Downloads, Action::Unlink, path, true, static_cast<uint64_t>(st.st_size));
    }
    const std::string programs = joinPath({root, "programs"});
    for (const std::string& name : entries(programs)) {
      const std::string dir = joinPath({programs, name});
      if (!versionedName(name, false) || !ownDirectory(dir)) continue;
      const std::string runner = joinPath({dir, "pinelark-quill-setup"});
      const bool present = ownRegular(runner);
      if (present) add(Group::Runners, Action::Unlink, runner);
      add(Group::Runners, Action::Rmdir, dir, !present);
    }

    const std::string record = joinPath({root, "cli-command.json"});
    if (ownRegular(record)) add(Group::Record, Action::Unlink, record);
    for (const std::string& copy : backupCopies(record)) add(Group::Record, Action::Unlink, copy);
  }

  void desktopEntries() {
    std::vector<std::string> desktops = {joinPath({app_.Home, "Desktop"})};
    if (app_.OS.isDarwin()) {
      for (const std::string_view name : kProfiles) {
        const std::string profile(name);
        std::vector<Shape> shapes;
        for (const std::string& r : roots()) {
          auto more = launcherShapes(r, profile);
          shapes.insert(shapes.end(), more.begin(), more.end());
        }
        judge(Group::Desktop, joinPath({desktops[0], launcherLabel(profile) + ".command"}), shapes);
      }
      return;
    }
    if (!app_.OS.isLinux()) return;
    if (std::string d = desktopFolder(app_); d != desktops[0]) desktops.push_back(d);
    std::vector<std::string> menus = {joinPath({app_.Home, ".local", "share", "applications"})};
    if (std::string m = menuFolder(app_); cleanPath(m) != cleanPath(menus[0])) menus.push_back(m);
    for (const std::string_view name : kProfiles) {
      const std::string profile(name);
      const std::string label = launcherLabel(profile);
      // The runner path sits in the Exec line inside the desktop quoting.
      const std::string entry = desktopEntry(label, std::string(kHole), profile);
      Shape s = shapeOf(entry, "\"" + std::string(kHole) + "\"");
      std::vector<Shape> shapes = {s};
      for (const std::string& d : menus) {
        judge(Group::Desktop, joinPath({d, profile + "-quill.desktop"}), shapes);
      }
      for (const std::string& d : desktops) judge(Group::Desktop, joinPath({d, label + ".desktop"}), shapes);
    }
  }

  void dataFolders(const std::string& root) {
    bool ours = false;
    for (const char* folder : kRootFolders) {
      const std::string path = joinPath({root, folder});
      if (ownDirectory(path)) {
        add(Group::Folders, Action::Rmdir, path, false);
        ours = true;
      }
    }
    ours = ours || std::any_of(plan_.remove.begin(), plan_.remove.end(),
                               [&](const Removal& r) { return startsWith(r.path, root + "/"); });
    // Our own folder name, even when emptied by a run that was then killed.
    const std::string clean = cleanPath(root);
    const std::string base = clean.substr(clean.rfind('/') + 1);
    if (ours || base == "PineLarkQuill" || base == ".PineLarkQuill") add(Group::Folders, Action::Rmdir, root);
  }

  void keepTheUsers() {
    struct stat st;
    if (::stat(app_.QuillHome.c_str(), &st) == 0) {
      keep(app_.QuillHome,
           "Quill 的配置目录，config.toml 和各线路的配置文件里有你的 API Key 和你自己的设置；不再需要时可自行删除");
      const std::string backups = joinPath({app_.QuillHome, "pinelark-backups"});
      if (::stat(backups.c_str(), &st) == 0) keep(backups, "每次保存前的配置备份");
    }
    // The working folder is the user's once it holds anything; made by the
    // wizard and still empty, it goes with the rest.
    if (ownDirectory(app_.Workspace) && entries(app_.Workspace).empty()) {
      add(Group::Folders, Action::Rmdir, app_.Workspace, false);
    } else if (::stat(app_.Workspace.c_str(), &st) == 0) {
      keep(app_.Workspace, "工作文件夹，里面可能有你的文件");
    }
  }

  App& app_;
  Plan plan_;
};

// Emptied folders alone are no finding: a data directory that still holds
// files of the user's is listed once and then kept.
bool anythingListed(const Plan& plan) {
  return std::any_of(plan.remove.begin(), plan.remove.end(),
                     [](const Removal& r) { return !r.shown.empty() && r.group != Group::Folders; });
}

void show(UI& ui, const Plan& plan) {
  ui.say("将删除：");
  std::optional<Group> current;
  for (const Removal& r : plan.remove) {
    if (r.shown.empty()) continue;
    if (current != r.group) {
      ui.say("  %s", groupTitle(r.group));
      current = r.group;
    }
    if (r.bytes > 0) {
      ui.say("    %s（%.1f MB）", r.shown.c_str(), static_cast<double>(r.bytes) / 1e6);
    } else {
      ui.say("    %s", r.shown.c_str());
    }
  }
}

void showKept(UI& ui, const Plan& plan) {
  if (plan.keep.empty() && plan.startupCopies == 0) return;
  ui.say("将保留：");
  for (const Kept& k : plan.keep) ui.say("  %s：%s", k.path.c_str(), k.why.c_str());
  if (plan.startupCopies > 0) {
    ui.say("  启动文件旁的 %zu 个 .bak- 备份副本：其中是这些文件以前的内容", plan.startupCopies);
  }
}

// Whether the entry is still the one the plan judged; one that is gone
// needs no removal.
Result<bool> stillAsPlanned(const Removal& r) {
  if (!r.seen) return true;
  const Error changed = newError("文件在确认期间被改动：" + r.path + "；请重新运行卸载");
  auto now = look(r.path, r.own, r.action == Action::Tree);
  if (!now) return r.startup.empty() ? Result<bool>(false) : fail(changed);
  if (now->seen != *r.seen) return fail(changed);
  if (!r.startup.empty()) {
    // The start-up file's name must still lead to this file: a link
    // turned elsewhere or a folder on the way replaced meanwhile would
    // leave the block where the shell reads it.
    auto again = startupFileTarget(r.startup, r.startup);
    if (!again) return fail(changed);
    auto there = look(again->path, *again);
    if (!there || there->seen.dev != r.seen->dev || there->seen.ino != r.seen->ino) return fail(changed);
  }
  return true;
}

Status removeOne(const Removal& r, std::vector<std::string>& notEmpty) {
  if (r.action != Action::Rmdir) {
    auto planned = stillAsPlanned(r);
    if (!planned) return fail(planned.error());
    if (!*planned) return {};
  }
  switch (r.action) {
    case Action::Rewrite:
      // An edit while the question was open was caught above by its digest.
      return r.own ? replaceOwnFile(*r.own, r.content, r.mode, true) : atomicFile(r.path, r.content, r.mode, true);
    case Action::Unlink:
      if (r.own) return removeOwnFile(*r.own);
      if (::unlink(r.path.c_str()) != 0 && errno != ENOENT) return fail(osError(errno, r.path));
      return {};
    case Action::Tree: {
      removeTree(r.path);
      struct stat st;
      if (::lstat(r.path.c_str(), &st) == 0) return fail("无法删除 " + r.path);
      return {};
    }
    case Action::Rmdir:
      if (::rmdir(r.path.c_str()) != 0) {
        if (errno == ENOTEMPTY || errno == EEXIST) {
          if (!r.shown.empty()) notEmpty.push_back(r.path);
          return {};
        }
        if (errno != ENOENT) return fail(osError(errno, r.path));
      }
      return {};
  }
  return {};
}

}  // namespace

Result<std::optional<StartupRestore>> withoutPathBlock(std::string_view content,
                                                       const std::vector<std::string>& backups) {
  const size_t begin = findWholeLine(content, kPathBlockBegin, 0);
  if (begin == std::string::npos) return std::nullopt;
  const size_t end = findWholeLine(content, kPathBlockEnd, begin + kPathBlockBegin.size());
  if (end == std::string::npos) return fail("终端配置标记不完整");
  size_t cut = end + kPathBlockEnd.size();
  if (cut < content.size() && content[cut] == '\n') ++cut;
  // The wizard wrote: the text before, its line feeds dropped, then a line
  // feed, the marked lines and a line feed. What follows the block came
  // later and stays as it is.
  std::string_view before = content.substr(0, begin > 0 ? begin - 1 : 0);
  const std::string_view after = content.substr(cut);
  for (const std::string& copy : backups) {
    if (findWholeLine(copy, kPathBlockBegin, 0) != std::string::npos) continue;
    if (stripLineFeeds(copy) != before) continue;
    std::string out = copy;
    if (!after.empty() && !out.empty() && out.back() != '\n') out += '\n';
    out += after;
    return StartupRestore{.Content = std::move(out), .Remove = false};
  }
  // No copy shows the file before the wizard: one line feed ends the text
  // before the block, as a text file's last line ends.
  std::string out(before);
  if (!out.empty()) out += '\n';
  out += after;
  // Copies holding a block were made after the wizard first wrote it.
  const bool existedBefore = std::any_of(backups.begin(), backups.end(), [](const std::string& copy) {
    return findWholeLine(copy, kPathBlockBegin, 0) == std::string::npos;
  });
  const bool remove = out.empty() && !existedBefore;
  return StartupRestore{.Content = std::move(out), .Remove = remove};
}

Status uninstall(App& app, const UninstallOptions& options) {
  UI& ui = app.UI;
  // The plan is made and carried out under the lock of saves: a wizard or
  // launcher saving now finishes first, and none writes between what the
  // plan saw and the last removal (a save waiting meanwhile then finds its
  // Quill gone and says so).
  Fd saveLock;
  struct stat home;
  if (::stat(app.QuillHome.c_str(), &home) == 0 && S_ISDIR(home.st_mode)) {
    auto lock = lockSaves(app.QuillHome, kSaveWaitNotice,
                          [&] { ui.say("另一个配置向导或启动入口正在保存配置，等它完成后继续……"); });
    if (!lock) return fail(wrapError("卸载未完成，重新运行 uninstall 可继续：", lock.error()));
    saveLock = std::move(*lock);
  }
  Plan plan = Planner(app).make();
  if (!anythingListed(plan)) {
    // Folders of ours that a killed run emptied; a full one stays.
    std::vector<std::string> notEmpty;
    for (const Removal& r : plan.remove) {
      if (auto done = removeOne(r, notEmpty); !done) return fail(done.error());
    }
    ui.say("没有找到本程序安装的内容，无需卸载。");
    showKept(ui, plan);
    return {};
  }
  show(ui, plan);
  showKept(ui, plan);

  if (!options.Yes) {
    if (::isatty(ui.inFd()) != 1) return fail("没有终端可以确认；确认无误后请加上 --yes 重新运行");
    // "删除以上内容" removes, "取消" (highlighted) stops.
    if (!ui.interactive()) ui.say("1) 删除以上内容  0) 取消（回车）");
    Result<std::string> answer = ui.choice("确认卸载", "0", {"1", "0"});
    if (!answer || *answer != "1") return fail("已取消，没有删除任何内容");
  }

  std::vector<std::string> notEmpty;
  for (const Removal& r : plan.remove) {
    if (auto done = removeOne(r, notEmpty); !done) {
      return fail(wrapError("卸载未完成，重新运行 uninstall 可继续：", done.error()));
    }
  }
  for (const std::string& dir : notEmpty) ui.say("%s 中还有其他文件，保留。", dir.c_str());
  ui.say("卸载完成。已打开的终端要重新打开后才找不到 quill。");
  return {};
}

}  // namespace pq
