/*
 * Helpers for tests: sorted directory listings, prefix and substring counts, and running a body in
 * a forked child, optionally on a thread with a stack of a chosen size.
 */
#include "support/file_checks.h"

#include <dirent.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

namespace pqtest {

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  // Sorted because readdir returns names in no fixed order.
  std::sort(out.begin(), out.end());
  return out;
}

int countPrefix(const std::string& dir, const std::string& prefix) {
  const std::vector<std::string> names = listDir(dir);
  return static_cast<int>(std::count_if(
      names.begin(), names.end(), [&](const std::string& n) { return n.compare(0, prefix.size(), prefix) == 0; }));
}

size_t countOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  // The search resumes after each match, so "aa" occurs twice in "aaaaa".
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

int inChild(const std::function<int()>& body) {
  pid_t pid = ::fork();
  // The child leaves with _exit, so the test's exit handlers and buffered output are not run or
  // flushed a second time. Only the low 8 bits of body's result survive as the status.
  if (pid == 0) ::_exit(body());
  int status = 0;
  // -1 when fork fails or the child cannot be waited for.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int inChildWithStack(size_t stackBytes, const std::function<int()>& body) {
  return inChild([&] {
    struct Call {
      const std::function<int()>* body;
      int result = -1;
    } call{&body};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Setup failures return 125 instead of running body.
    if (pthread_attr_setstacksize(&attr, stackBytes) != 0) return 125;
    pthread_t thread;
    auto run = [](void* p) -> void* {
      auto* c = static_cast<Call*>(p);
      // result stays -1 unless this line runs.
      c->result = (*c->body)();
      return nullptr;
    };
    if (pthread_create(&thread, &attr, run, &call) != 0) return 125;
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    return call.result;
  });
}

}  // namespace pqtest
