#include "fs/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <utility>

#include "base/fd.h"
#include "base/process.h"
#include "base/scope.h"
#include "base/text.h"
#include "fs/atomic_file.h"
#include "fs/leftovers.h"

namespace pq {

namespace {

constexpr std::string_view kProbeScript = "#!/bin/sh\nexit 0\n";

// The probe directories we make: the prefix and mkdtemp's six characters.
constexpr std::string_view kProbePrefix = ".pinelark-check-";
constexpr size_t kProbeRandom = 6;

Status controlledByOthers(const std::string& dir) {
  return fail("目录 " + dir + " 可被其他用户更改，为安全起见不会在其中写入；请改用只属于当前用户的目录。");
}

bool ownerTrusted(const struct stat& st) { return st.st_uid == ::geteuid() || st.st_uid == 0; }
bool othersMayWrite(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }
bool sticky(const struct stat& st) { return (st.st_mode & S_ISVTX) != 0; }

// Probe directories are held by the run that makes them, like every other
// temporary of ours: one no living run holds was left by a killed run.
Leftover probeLeftover(std::string_view name) {
  return randomName(name, kProbePrefix, kProbeRandom) ? Leftover::Tree : Leftover::No;
}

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

Result<Fd> openRegularFile(const std::string& path) {
  // Non-blocking, so that a FIFO in its place cannot hang the open.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return fail(osError(errno, path));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(osError(errno, path));
  if (!S_ISREG(st.st_mode)) return fail(osError(EINVAL, path));
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

Result<std::string> readRegularFile(const std::string& path, size_t limit) {
  auto fd = openRegularFile(path);
  if (!fd) return fail(fd.error());
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return fail(osError(errno, path));
  if (static_cast<uint64_t>(st.st_size) > limit) return fail(osError(EFBIG, path));
  return readOpenFile(fd->get(), path, limit);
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

void removeTree(const std::string& path) {
  ::nftw(
      // Every entry is tried; one that cannot be removed does not stop the rest.
      path.c_str(), [](const char* p, const struct stat*, int, FTW*) { return (void)::remove(p), 0; }, 32,
      FTW_DEPTH | FTW_PHYS);
}

Status atomicFile(const std::string& path, std::string_view data, mode_t mode, bool backup) {
  const std::string dir = parentDir(path);
  if (auto d = makeDirs(dir); !d) return d;

  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return fail("拒绝覆盖链接或特殊文件");
    if (backup) {
      auto old = readRegularFile(path);
      if (!old) return fail(old.error());
      // Through a temporary as well: a copy cut short by a full disk or a
      // kill never sits beside the target under the backup's name.
      AtomicFile copy;
      if (auto c = copy.create(dir, ".write-", 0600); !c) return c;
      if (auto w = copy.write(*old); !w) return w;
      if (auto c = copy.commitNew(path + ".bak-" + nowNanos()); !c) return c;
    }
  }

  AtomicFile tmp;
  if (auto c = tmp.create(dir, ".write-", mode); !c) return c;
  if (auto w = tmp.write(data); !w) return w;
  return tmp.commit(path, false);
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
  if (sharing == Sharing::Private) sweepProbeLeftovers(dir);

  std::string tmpl = dir + "/" + std::string(kProbePrefix) + std::string(kProbeRandom, 'X');
  if (::mkdtemp(tmpl.data()) == nullptr) return fail(osError(errno, dir));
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
  if (!run) return {};

  const std::string probe = tmpl + "/probe";
  {
    Fd fd(::openat(probeDir.get(), "probe", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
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

void sweepProbeLeftovers(const std::string& dir) { sweepLeftovers(dir, probeLeftover); }

std::string temporaryShell(const std::string& root) {
  return "task_tmp=$(mktemp -d \"${TMPDIR:-/tmp}/.pinelark-run.XXXXXXXX\" 2>/dev/null)\n"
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
