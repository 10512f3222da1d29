#include "configwriter/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "configwriter/messages.h"
#include "fs/atomic_file.h"
#include "fs/files.h"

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

  AtomicFile tmp;
  if (auto made = tmp.create(parentDir(path), Made::SharedTemporary, 0600); !made) return made;
  if (auto ok = tmp.write(data); !ok) return ok;
  return tmp.commit(path, true);
}

}  // namespace pq::configwriter
