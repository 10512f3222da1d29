#include "fs/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "fs/leftovers.h"
#include "sys/platform.h"

namespace pq {

AtomicFile::~AtomicFile() {
  fd_.reset();
  if (!path_.empty()) ::unlinkat(at_.get(), name_.c_str(), 0);
}

Status AtomicFile::create(const std::string& dir, Made kind, mode_t mode) {
  Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return fail(osError(errno, "创建临时文件", platform::tempName(dir + "/" + madeTemplate(kind))));
  pathTargets_ = true;
  return make(std::move(folder), dir, kind, mode);
}

Status AtomicFile::createAt(int dirFd, const std::string& dirPath, Made kind, mode_t mode) {
  Fd folder(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
  if (!folder) return fail(osError(errno, "创建临时文件", platform::tempName(dirPath + "/" + madeTemplate(kind))));
  return make(std::move(folder), dirPath, kind, mode);
}

Status AtomicFile::make(Fd folder, const std::string& dirPath, Made kind, mode_t mode) {
  at_ = std::move(folder);
  dir_ = dirPath;
  const std::string pattern = madeTemplate(kind);
  // No sweep of the folder picks its candidates between the creation and
  // the lock.
  CreatingIn creating(at_.get());
  int err = EEXIST;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = freshName(kind);
    Fd fd(::openat(at_.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
      err = errno;
      if (err == EEXIST) continue;
      break;
    }
    fd_ = std::move(fd);
    name_ = std::move(name);
    path_ = dirPath + "/" + name_;
    return finishCreate(mode);
  }
  return fail(osError(err, "创建临时文件", platform::tempName(dirPath + "/" + pattern)));
}

Status AtomicFile::finishCreate(mode_t mode) {
  // Created 0600, but the mode is stated on the open file so that the
  // umask cannot decide it.
  if (::fchmod(fd_.get(), mode) != 0) return fail(osError(errno, "设置权限", path_));
  auto lock = holdTemporary(fd_.get());
  if (!lock) {
    // The name was swept away before the lock; it is no longer ours.
    path_.clear();
    return fail(lock.error());
  }
  lock_ = std::move(*lock);
  return {};
}

Status AtomicFile::write(std::string_view data) {
  if (auto st = writeAll(fd_.get(), data); !st) return fail(wrapError("写入临时文件 " + path_ + "：", st.error()));
  return {};
}

Status AtomicFile::sync() {
  if (platform::syncToDevice(fd_.get()) != 0) return fail(osError(errno, "写入磁盘", path_));
  synced_ = true;
  return {};
}

Status AtomicFile::commit(const std::string& target, bool durable) {
  if (durable && !synced_) {
    if (auto s = sync(); !s) return s;
  }
  if (auto c = fd_.close(); !c) return fail(wrapError("关闭临时文件 " + path_ + "：", c.error()));
  const int renamed = ::renameat(at_.get(), name_.c_str(), targetDir(), target.c_str());
  if (renamed != 0) return fail(osError(errno, "重命名", path_ + " → " + shown(target)));
  path_.clear();
  lock_.reset();
  if (durable) {
    // The new content is already safe and in place; syncing the directory
    // only makes the rename itself durable, and some file systems refuse
    // it, so a failure here must not turn a completed replacement into an
    // error.
    Fd d(::openat(at_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d) (void)platform::syncToDevice(d.get());
  }
  return {};
}

Status AtomicFile::commitNew(const std::string& target) {
  if (auto c = fd_.close(); !c) return fail(wrapError("关闭临时文件 " + path_ + "：", c.error()));
  const int renamed = platform::renameNoReplaceAt(at_.get(), name_, targetDir(), target);
  if (renamed != 0) return fail(osError(errno, "重命名", path_ + " → " + shown(target)));
  path_.clear();
  lock_.reset();
  return {};
}

int AtomicFile::targetDir() const { return pathTargets_ ? AT_FDCWD : at_.get(); }

std::string AtomicFile::shown(const std::string& target) const { return pathTargets_ ? target : dir_ + "/" + target; }

std::string parentDir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace pq
