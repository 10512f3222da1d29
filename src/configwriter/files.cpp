#include "configwriter/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "base/pending_file.h"
#include "configwriter/messages.h"
#include "store/safe_files.h"

namespace pq::configwriter {

pq::Result<std::optional<std::string>> readBytes(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(osError(errno, path));
  }
  auto data = readRegularFile(path, kMaxFileBytes);
  if (!data) return fail(data.error());
  return std::optional<std::string>(std::move(*data));
}

pq::Status regular(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(kMsgCheckTarget);
  }
  if (!S_ISREG(st.st_mode)) return fail(kMsgNotRegular);
  return {};
}

pq::Status atomic(const std::string& path, std::string_view data) {
  if (auto ok = regular(path); !ok) return ok;

  const std::string dir = parentDir(path);
  PendingFile tmp;
  if (auto made = tmp.create(dir, ".pinelark-write-"); !made) return made;

  // mkostemp already creates 0600, but the mode is stated on the open file so
  // that neither the umask nor the C library's choice can widen it.
  if (::fchmod(tmp.fd.get(), 0600) != 0) return fail(osError(errno));
  if (auto ok = writeAll(tmp.fd.get(), data); !ok) return ok;
  if (::fsync(tmp.fd.get()) != 0) return fail(osError(errno));
  if (auto ok = tmp.fd.close(); !ok) return ok;
  if (::rename(tmp.path.c_str(), path.c_str()) != 0) return fail(osError(errno));
  tmp.committed();

  // The new content is already safe and in place; syncing the directory only
  // makes the rename itself durable, and some file systems refuse it, so a
  // failure here must not turn a completed replacement into an error.
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d) (void)::fsync(d.get());
  return {};
}

}  // namespace pq::configwriter
