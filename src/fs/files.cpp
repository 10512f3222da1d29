#include "fs/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "base/fd.h"
#include "base/scope.h"
#include "base/text.h"
#include "fs/atomic_file.h"
#include "fs/leftovers.h"
#include "sys/platform.h"
#include "sys/process.h"

namespace pq {

namespace {

constexpr std::string_view kProbeScript = "#!/bin/sh\nexit 0\n";

Status controlledByOthers(const std::string& dir) {
  return fail("目录 " + dir + " 可被其他用户更改，为安全起见不会在其中写入；请改用只属于当前用户的目录。");
}

bool ownerTrusted(const struct stat& st) { return st.st_uid == ::geteuid() || st.st_uid == 0; }
bool othersMayWrite(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }
bool sticky(const struct stat& st) { return (st.st_mode & S_ISVTX) != 0; }

std::string nowNanos() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return std::to_string(ns.count());
}

}  // namespace

Status makeDirs(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(osError(ENOTDIR, path));
  }
  std::string parent = parentDir(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto p = makeDirs(parent, mode); !p) return p;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Someone else may have made it meanwhile, or it is a "." or "..".
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(osError(err, path));
  }
  return {};
}

namespace {

// `name` in the directory open as `dirFd` (AT_FDCWD: `name` is the path);
// `path` names it in errors.
Result<Fd> openRegularAt(int dirFd, const std::string& name, const std::string& path) {
  // Non-blocking, so that a FIFO in its place cannot hang the open.
  Fd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return fail(osError(errno, path));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(osError(errno, path));
  if (!S_ISREG(st.st_mode)) return fail(osError(EINVAL, path));
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

Result<std::string> readRegularAt(int dirFd, const std::string& name, const std::string& path, size_t limit) {
  auto fd = openRegularAt(dirFd, name, path);
  if (!fd) return fail(fd.error());
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return fail(osError(errno, path));
  if (static_cast<uint64_t>(st.st_size) > limit) return fail(osError(EFBIG, path));
  return readOpenFile(fd->get(), path, limit);
}

// Replaces `name` in the folder open as `dir` (`path` in messages) through
// a temporary of `kind`, after a ".bak-" copy of what is there when
// `backup`. Only a regular file is ever replaced.
Status replaceIn(int dir, const std::string& name, const std::string& path, std::string_view data, mode_t mode,
                 bool backup, Made kind) {
  const std::string folder = parentDir(path);
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(st.st_mode)) return fail("拒绝覆盖链接或特殊文件");
    if (backup) {
      auto old = readRegularAt(dir, name, path, SIZE_MAX);
      if (!old) return fail(old.error());
      // Through a temporary as well: a copy cut short by a full disk or a
      // kill never sits beside the target under the backup's name.
      AtomicFile copy;
      if (auto c = copy.createAt(dir, folder, kind, 0600); !c) return c;
      if (auto w = copy.write(*old); !w) return w;
      if (auto c = copy.commitNew(name + std::string(made(Made::BakCopy).suffix) + nowNanos()); !c) return c;
    }
  }
  AtomicFile tmp;
  if (auto c = tmp.createAt(dir, folder, kind, mode); !c) return c;
  if (auto w = tmp.write(data); !w) return w;
  return tmp.commit(name, false);
}

}  // namespace

Result<Fd> openRegularFile(const std::string& path) { return openRegularAt(AT_FDCWD, path, path); }

Result<std::string> readRegularFile(const std::string& path, size_t limit) {
  return readRegularAt(AT_FDCWD, path, path, limit);
}

Result<std::string> readOwnFile(const OwnFile& file, size_t limit) {
  if (!file.dir) return readRegularFile(file.path, limit);
  return readRegularAt(file.dir->get(), file.name, file.path, limit);
}

Status replaceOwnFile(const OwnFile& file, std::string_view data, mode_t mode, bool backup) {
  if (!file.dir) return atomicFile(file.path, data, mode, backup, Made::SharedTemporary);
  return replaceIn(file.dir->get(), file.name, file.path, data, mode, backup, Made::SharedTemporary);
}

Status removeOwnFile(const OwnFile& file) {
  const int rc = file.dir ? ::unlinkat(file.dir->get(), file.name.c_str(), 0) : ::unlink(file.path.c_str());
  if (rc != 0 && errno != ENOENT) return fail(osError(errno, file.path));
  return {};
}

Result<std::string> readOpenFile(int fd, const std::string& path, size_t limit) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(osError(errno, path));
    }
    if (out.size() + static_cast<size_t>(n) > limit) return fail(osError(EFBIG, path));
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<std::vector<std::string>> listNames(int dirFd) {
  Fd dup(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
  if (!dup) return fail(osError(errno));
  // From the start, whatever the caller's descriptor had read before.
  if (::lseek(dup.get(), 0, SEEK_SET) != 0) return fail(osError(errno));
  DIR* d = ::fdopendir(dup.get());
  if (d == nullptr) return fail(osError(errno));
  (void)dup.release();
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return fail(osError(err));
  return names;
}

Result<std::vector<std::string>> listNames(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(osError(errno, dir));
  return listNames(fd.get());
}

Result<Fd> lockSaves(const std::string& dir, std::chrono::milliseconds notice, const std::function<void()>& waiting) {
  const std::string path = joinPath({dir, std::string(made(Made::SaveLock).prefix)});
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd) {
    if (errno == ELOOP) return fail("拒绝覆盖链接或特殊文件");
    return fail(osError(errno, path));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(osError(errno, path));
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return fail("拒绝覆盖链接或特殊文件");

  const auto until = std::chrono::steady_clock::now() + notice;
  bool told = false;
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return fd;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      if (platform::locksUnsupported(errno)) return Fd();
      return fail(osError(errno, path));
    }
    if (!told && std::chrono::steady_clock::now() >= until) {
      told = true;
      if (waiting) waiting();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void removeTree(const std::string& path) {
  ::nftw(
      // Every entry is tried; one that cannot be removed does not stop the rest.
      path.c_str(), [](const char* p, const struct stat*, int, FTW*) { return (void)::remove(p), 0; }, 32,
      FTW_DEPTH | FTW_PHYS);
}

Status atomicFile(const std::string& path, std::string_view data, mode_t mode, bool backup, Made temporary) {
  const std::string dir = parentDir(path);
  if (auto d = makeDirs(dir); !d) return d;
  Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return fail(osError(errno, dir));
  return replaceIn(folder.get(), path.substr(path.rfind('/') + 1), path, data, mode, backup, temporary);
}

Status privateDir(const std::string& path) {
  struct stat st;
  const bool existed = ::lstat(path.c_str(), &st) == 0;
  if (existed && !S_ISDIR(st.st_mode)) return fail("目标配置目录不是普通目录");
  if (isAbsolute(path)) {
    if (auto c = checkOwnDirectory(path); !c) return c;
  }
  if (auto d = makeDirs(path); !d) return d;
  if (::lstat(path.c_str(), &st) != 0) return fail(osError(errno, path));
  if (!S_ISDIR(st.st_mode)) return fail("目标配置目录不是普通目录");
  if (isAbsolute(path)) {
    // Again: someone may have made it between the look and the mkdir.
    if (auto c = checkOwnDirectory(path); !c) return c;
  }
  // A directory that was already there keeps its mode: it may be shared on
  // purpose, and taking it away would lock others out of their own files.
  if (existed) return {};
  // Through the opened directory, so a link swapped in meanwhile is not
  // followed; the mode is stated because the umask may have taken bits.
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP || errno == ENOTDIR) return fail("目标配置目录不是普通目录");
    return fail(osError(errno, path));
  }
  if (::fstat(fd.get(), &st) != 0) return fail(osError(errno, path));
  if (st.st_uid != ::geteuid()) return controlledByOthers(path);
  if (::fchmod(fd.get(), 0700) != 0) return fail(osError(errno, path));
  return {};
}

Status canWriteIn(const std::string& dir) {
  if (!isAbsolute(dir)) return fail("目录必须为绝对路径");
  if (auto c = checkOwnDirectory(dir); !c) return c;
  std::string existing = cleanPath(dir);
  struct stat st;
  while (::stat(existing.c_str(), &st) != 0) {
    if (errno != ENOENT || existing == "/") return fail(osError(errno));
    existing = parentDir(existing);
  }
  if (!S_ISDIR(st.st_mode)) return fail(osError(ENOTDIR));
  // What the save will do there first: make an entry of its own.
  auto made = claimFreshName(
      existing, Made::ProbeDir, [](const std::string& p) { return ::mkdir(p.c_str(), 0700) == 0; },
      [](int err, const std::string&) { return osError(err); });
  if (!made) return fail(made.error());
  const std::string& probe = *made;
  // A sweep by another run may have taken the empty probe already.
  if (::rmdir(probe.c_str()) != 0 && errno != ENOENT) return fail(osError(errno, probe));
  return {};
}

namespace {

Resolved refused(Refusal r, std::string message = "") { return Resolved{r, std::move(message), {}}; }

Resolved othersControl(const std::string& dir) {
  return refused(Refusal::OthersControl, controlledByOthers(dir).error().text());
}

// The walk of resolveOwnFile, one component at a time from the directory
// it holds open. A directory passed or holding a link must be
// closedToOthers: the sticky bit keeps others off our entries there.
class OwnFileWalk {
 public:
  explicit OwnFileWalk(Fd root) : dir_(std::move(root)) {}

  // Puts the components of `p` ahead of what is left to walk; `fromLink`
  // when they are a link's target.
  void push(std::string_view p, bool fromLink = false) {
    std::vector<std::string> parts = split(p, '/');
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
      if (it->empty() || *it == ".") continue;
      rest_.push_back(*it);
      fromLink_.push_back(fromLink);
    }
  }

  Resolved run();

 private:
  // A step that returns a result ends the walk with it; nullopt goes on.
  using Step = std::optional<Resolved>;

  Step climb();
  Resolved missing(int err, const std::string& c, bool fromLink, const struct stat& here);
  Step followLink(const std::string& c, const struct stat& st, const struct stat& here);
  Step descend(const std::string& c, const struct stat& st);
  Resolved found(const std::string& c, const struct stat& st, const struct stat& here);

  std::vector<std::string> rest_;  // what is left to walk, last component first
  std::vector<bool> fromLink_;     // for each of rest_: named by a link's target
  std::string dirPath_ = "/";
  Fd dir_;
  int hops_ = 0;
  bool linked_ = false;
};

Resolved OwnFileWalk::run() {
  while (!rest_.empty()) {
    const std::string c = rest_.back();
    const bool fromLink = fromLink_.back();
    rest_.pop_back();
    fromLink_.pop_back();
    if (c == "..") {
      if (Step end = climb()) return *end;
      continue;
    }
    struct stat st, here;
    if (::fstat(dir_.get(), &here) != 0) return refused(Refusal::Unreadable);
    if (::fstatat(dir_.get(), c.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return missing(errno, c, fromLink, here);
    Step end;
    if (S_ISLNK(st.st_mode)) {
      end = followLink(c, st, here);
    } else if (!rest_.empty()) {
      end = descend(c, st);
    } else {
      return found(c, st, here);
    }
    if (end) return *end;
  }
  return refused(Refusal::Unreadable);
}

OwnFileWalk::Step OwnFileWalk::climb() {
  Fd up(::openat(dir_.get(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!up) return refused(Refusal::Unreadable);
  dir_ = std::move(up);
  dirPath_ = parentDir(dirPath_);
  return std::nullopt;
}

// `c` is not in the directory reached (`here`), or cannot be looked at.
Resolved OwnFileWalk::missing(int err, const std::string& c, bool fromLink, const struct stat& here) {
  if (err != ENOENT) return refused(linked_ ? Refusal::NotOurs : Refusal::Unreadable);
  // A name a link points to that is not there is a dangling link, never a
  // file or folder to make. A missing name of the path itself is made, also
  // where a folder on the way was a link (a HOME under a linked folder).
  if (fromLink || std::find(fromLink_.begin(), fromLink_.end(), true) != fromLink_.end()) {
    return refused(Refusal::NotOurs);
  }
  // Missing, with the folders still to be made: they are made here, so
  // here no one else may write (but a sticky folder is where our own
  // folder may be made).
  if (!ownerTrusted(here) || (othersMayWrite(here) && !(sticky(here) && !rest_.empty())))
    return othersControl(dirPath_);
  std::string path = joinPath({dirPath_, c});
  for (auto it = rest_.rbegin(); it != rest_.rend(); ++it) {
    if (*it == "..") return refused(Refusal::Unreadable);
    path = joinPath({path, *it});
  }
  if (!rest_.empty()) return {Refusal::None, "", {path, false, false, 0, nullptr, ""}};
  return {Refusal::None, "", {path, false, false, 0, std::make_shared<const Fd>(std::move(dir_)), c}};
}

// The link `c` (`st`) in the directory reached (`here`): its target goes
// ahead of what is left, from the root when it is absolute.
OwnFileWalk::Step OwnFileWalk::followLink(const std::string& c, const struct stat& st, const struct stat& here) {
  if (!ownerTrusted(st)) return refused(Refusal::NotOurs);
  if (!closedToOthers(here)) return othersControl(dirPath_);
  if (++hops_ > 40) return refused(Refusal::NotOurs);
  std::string target(PATH_MAX, '\0');
  ssize_t n = ::readlinkat(dir_.get(), c.c_str(), target.data(), target.size());
  if (n <= 0 || static_cast<size_t>(n) >= target.size()) return refused(Refusal::NotOurs);
  target.resize(static_cast<size_t>(n));
  linked_ = true;
  if (target[0] == '/') {
    Fd top(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top) return refused(Refusal::Unreadable);
    dir_ = std::move(top);
    dirPath_ = "/";
  }
  push(target, true);
  return std::nullopt;
}

// Into the directory `c` (`st`) on the way.
OwnFileWalk::Step OwnFileWalk::descend(const std::string& c, const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) return refused(linked_ ? Refusal::NotOurs : Refusal::Unreadable);
  const std::string next = joinPath({dirPath_, c});
  if (!closedToOthers(st)) return othersControl(next);
  Fd sub(::openat(dir_.get(), c.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat opened;
  if (!sub || ::fstat(sub.get(), &opened) != 0) return refused(Refusal::Unreadable);
  // The directory looked at is the one opened: nothing swapped between.
  if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino || !closedToOthers(opened)) return othersControl(next);
  dir_ = std::move(sub);
  dirPath_ = next;
  return std::nullopt;
}

// The file itself, in a directory only we (or root) may change.
Resolved OwnFileWalk::found(const std::string& c, const struct stat& st, const struct stat& here) {
  if (!S_ISREG(st.st_mode)) return refused(linked_ ? Refusal::NotOurs : Refusal::Unreadable);
  if (linked_ && st.st_uid != ::geteuid()) return refused(Refusal::NotOurs);
  if (!ownerTrusted(here) || othersMayWrite(here)) return othersControl(dirPath_);
  return {Refusal::None,
          "",
          {joinPath({dirPath_, c}), true, linked_, st.st_nlink, std::make_shared<const Fd>(std::move(dir_)), c}};
}

}  // namespace

Resolved resolveOwnFile(const std::string& path) {
  if (!isAbsolute(path)) return refused(Refusal::Unreadable);
  Fd root(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return refused(Refusal::Unreadable);
  OwnFileWalk walk(std::move(root));
  walk.push(path);
  return walk.run();
}

bool closedToOthers(const struct stat& st) {
  return S_ISDIR(st.st_mode) && ownerTrusted(st) && (!othersMayWrite(st) || sticky(st));
}

Status checkOwnDirectory(const std::string& dir, Sharing sharing) {
  if (!isAbsolute(dir)) return fail("目录必须为绝对路径");
  // The deepest part of the path that exists, with links resolved: what
  // counts is who can change the directories the path really runs through.
  // A path that cannot be looked at or is no directory fails later, where
  // it is used, with the system's own reason.
  std::string existing = cleanPath(dir);
  bool target = true;
  struct stat st;
  while (::stat(existing.c_str(), &st) != 0) {
    if (errno != ENOENT || existing == "/") return {};
    existing = parentDir(existing);
    target = false;
  }
  std::unique_ptr<char, void (*)(void*)> real(::realpath(existing.c_str(), nullptr), ::free);
  if (!real) return {};
  std::string path = real.get();
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  // A shared sticky directory is fine to make our own directory in, and
  // for temporary files; our named files never go straight into one.
  const bool stickyOk = !target || sharing == Sharing::StickyShared;
  if (!ownerTrusted(st) || (othersMayWrite(st) && !(stickyOk && sticky(st)))) return controlledByOthers(path);
  while (path != "/") {
    path = parentDir(path);
    if (::stat(path.c_str(), &st) != 0) return {};
    // Without the sticky bit, whoever may write here may rename what lies
    // below and put a directory of their own in its place.
    if (!ownerTrusted(st) || (othersMayWrite(st) && !sticky(st))) return controlledByOthers(path);
  }
  return {};
}

Status probeDirectory(const std::string& dir, bool run, Sharing sharing) {
  if (dir.empty() || dir[0] != '/') return fail("目录必须为绝对路径");
  // Before anything is made: nothing of ours goes where another user rules.
  if (auto c = checkOwnDirectory(dir, sharing); !c) return c;
  if (auto d = makeDirs(dir); !d) return d;
  // Again now that it exists: someone may have made it first.
  if (auto c = checkOwnDirectory(dir, sharing); !c) return c;
  sweepLeftovers(dir, {Made::ProbeDir});

  std::optional<CreatingIn> creating(std::in_place, dir);
  auto made = claimFreshName(
      dir, Made::ProbeDir, [](const std::string& p) { return ::mkdir(p.c_str(), 0700) == 0; },
      [&dir](int err, const std::string&) { return osError(err, dir); });
  if (!made) return fail(made.error());
  const std::string tmpl = *made;
  ScopeExit cleanup([&tmpl] { removeTree(tmpl); });

  // The probe runs by path, which is safe only because no one else can
  // reach that path: `dir` was checked above, and this directory must be
  // ours alone.
  Fd probeDir(::open(tmpl.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!probeDir) return fail(osError(errno, tmpl));
  struct stat st;
  if (::fstat(probeDir.get(), &st) != 0) return fail(osError(errno, tmpl));
  if (st.st_uid != ::geteuid() || (st.st_mode & 0077) != 0) return controlledByOthers(tmpl);
  auto held = holdTemporary(probeDir.get());
  if (!held) return fail(wrapError(tmpl + "：", held.error()));
  creating.reset();
  if (!run) return {};

  const std::string probe = tmpl + "/" + std::string(kProbeFile);
  {
    Fd fd(::openat(probeDir.get(), std::string(kProbeFile).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
    if (!fd) return fail(osError(errno, probe));
    if (::fchmod(fd.get(), 0700) != 0) return fail(osError(errno, probe));
    if (auto w = writeAll(fd.get(), kProbeScript); !w) return w;
    if (auto c = fd.close(); !c) return c;
  }
  ProcessOptions opts;
  opts.Args = {probe};
  ProcessResult r = runProcess(opts);
  if (!r.Started) return fail(*r.StartError);
  if (!r.Exited) return fail("检测脚本被信号 " + std::to_string(r.Signal) + " 终止：" + dir);
  if (r.ExitCode != 0) return fail("检测脚本退出码 " + std::to_string(r.ExitCode) + "：" + dir);
  return {};
}

std::string temporaryShell(const std::string& root) {
  return "task_tmp=$(mktemp -d \"${TMPDIR:-/tmp}/" + madeTemplate(Made::ScriptScratch) +
         "\" 2>/dev/null)\n"
         "if [ -n \"$task_tmp\" ]; then rmdir \"$task_tmp\" 2>/dev/null || true\n"
         "else\n"
         "  TMPDIR=" +
         shellQuote(joinPath({root, "tmp"})) +
         "\n"
         "  (umask 077; mkdir -p \"$TMPDIR\") || exit 1\n"
         "  export TMPDIR\n"
         "fi\n";
}

}  // namespace pq
