#include "support/temp_dir.h"

#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/sha256.h"

namespace pqtest {

TempDir::TempDir() {
  const char* base = std::getenv("PQ_TEST_TMP");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/pqtest-XXXXXX";
  char* made = ::mkdtemp(tmpl.data());
  if (made == nullptr) std::abort();
  path_ = made;
}

TempDir::~TempDir() { removeTree(path_); }

void removeTree(const std::string& path) {
  // Make everything writable first, so read-only test trees can go too.
  ::nftw(
      path.c_str(),
      [](const char* p, const struct stat* sb, int type, FTW*) {
        if (type == FTW_D || type == FTW_DNR) ::chmod(p, 0700);
        (void)sb;
        return 0;
      },
      64, FTW_PHYS);
  ::nftw(
      path.c_str(), [](const char* p, const struct stat*, int, FTW*) { return ::remove(p) == 0 ? 0 : 0; }, 64,
      FTW_DEPTH | FTW_PHYS);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string digestOf(const std::string& bytes) {
  return std::to_string(bytes.size()) + " bytes, SHA-256 " + pq::sha256Hex(bytes);
}

std::string fileDigest(const std::string& path) { return digestOf(readFile(path)); }

void writeFile(const std::string& path, const std::string& content, int mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << "cannot write " << path;
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::fchmod(fd, mode);
  ::close(fd);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

int fileMode(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return st.st_mode & 07777;
}

}  // namespace pqtest

namespace pqtest {

namespace {
std::vector<std::string>* gListing;
size_t gRootLen;
}  // namespace

std::vector<std::string> listTree(const std::string& root) {
  std::vector<std::string> out;
  gListing = &out;
  gRootLen = root.size();
  ::nftw(
      root.c_str(),
      [](const char* p, const struct stat*, int, FTW*) {
        std::string s(p);
        if (s.size() > gRootLen) gListing->push_back(s.substr(gRootLen + 1));
        return 0;
      },
      64, FTW_PHYS);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace pqtest
