#include "fs/files.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <utility>

#include "base/fd.h"
#include "base/process.h"
#include "base/text.h"
#include "fs/atomic_file.h"

namespace pq {

namespace {

constexpr std::string_view kProbeScript = "#!/bin/sh\nexit 0\n";

// Creates or truncates a regular file and gives it `mode` on the open file;
// refuses to write through a link or into anything but a regular file.
Status writeWhole(const std::string& path, std::string_view data, mode_t mode) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd) return fail(osError(errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(osError(errno));
  if (!S_ISREG(st.st_mode)) return fail("拒绝覆盖链接或特殊文件");
  if (::ftruncate(fd.get(), 0) != 0) return fail(osError(errno));
  if (::fchmod(fd.get(), mode) != 0) return fail(osError(errno));
  if (auto w = writeAll(fd.get(), data); !w) return w;
  return fd.close();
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
      if (auto b = writeWhole(path + ".bak-" + nowNanos(), *old, 0600); !b) return b;
    }
  }

  AtomicFile tmp;
  if (auto c = tmp.create(dir, ".write-", mode); !c) return c;
  if (auto w = tmp.write(data); !w) return w;
  return tmp.commit(path, false);
}

Status privateDir(const std::string& path) {
  if (auto d = makeDirs(path); !d) return d;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return fail(osError(errno, path));
  if (!S_ISDIR(st.st_mode)) return fail("目标配置目录不是普通目录");
  // Through the opened directory, so a link swapped in meanwhile is not
  // followed.
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP || errno == ENOTDIR) return fail("目标配置目录不是普通目录");
    return fail(osError(errno, path));
  }
  if (::fchmod(fd.get(), 0700) != 0) return fail(osError(errno, path));
  return {};
}

Status probeDirectory(const std::string& dir, bool run) {
  if (dir.empty() || dir[0] != '/') return fail("目录必须为绝对路径");
  if (auto d = makeDirs(dir); !d) return d;

  std::string tmpl = dir + "/.pinelark-check-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return fail(osError(errno, dir));
  struct Remove {
    std::string path;
    ~Remove() { removeTree(path); }
  } cleanup{tmpl};

  if (!run) return {};

  const std::string probe = tmpl + "/probe";
  {
    Fd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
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
