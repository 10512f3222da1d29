// A temporary directory removed with everything in it by the destructor.
#pragma once

#include <string>
#include <vector>

namespace pqtest {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Whole-file helpers for tests; they abort the test on failure.
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content, int mode = 0644);
bool exists(const std::string& path);
int fileMode(const std::string& path);  // permission bits, lstat
void removeTree(const std::string& path);

// What a comparison of large contents prints: the size and the SHA-256, so
// that a failure shows two short lines instead of the whole file.
std::string digestOf(const std::string& bytes);
std::string fileDigest(const std::string& path);

}  // namespace pqtest

namespace pqtest {
// Every entry below `root`, as sorted relative paths ("a", "a/b"); links
// are listed, not followed.
std::vector<std::string> listTree(const std::string& root);
}  // namespace pqtest
