// A user's machine for end-to-end runs of the built program: a throwaway
// HOME, the loopback service and mirror reached through the test proxy, and
// optionally a Quill already installed outside HOME.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/fake_service.h"
#include "support/loopback_site.h"
#include "support/pattern.h"
#include "support/temp_dir.h"

namespace pqtest {

inline constexpr const char* kKey = "sk-demo-12345678";

class UserMachine {
 public:
  explicit UserMachine(FakeService service = {}) : service_(prepare(std::move(service))), site_(service_.handler()) {
    ::system(("mkdir -p '" + home() + "' '" + tools() + "'").c_str());
  }

  std::string home() const { return dir_ / "home"; }
  std::string tools() const { return dir_ / "tools"; }
  std::string quillLog() const { return dir_ / "quill.log"; }
  std::string root() const { return home() + "/.config/PineLarkQuill"; }
  LoopbackSite& site() { return site_; }

  // Unpacks the fake release package into tools/bin, outside HOME.
  std::string installQuillOutsideHome() {
    ::system(("tar -xzf '" PQ_FAKE_PACKAGE "' -C '" + tools() + "'").c_str());
    return tools() + "/bin/quill";
  }

  std::vector<std::string> env(const std::string& path) const {
    std::vector<std::string> e = {"HOME=" + home(), "PATH=" + path,  "LANG=C.UTF-8",
                                  "TERM=xterm",     "SHELL=/bin/sh", "FAKE_QUILL_LOG=" + quillLog()};
    for (const auto& v : site_.childEnv()) e.push_back(v);
    return e;
  }

  RunResult runPiped(const std::string& input, const std::string& path) const {
    return runProgram({PQ_TEST_BINARY}, RunOptions{.env = env(path), .input = input, .cwd = home()});
  }

  // Every file under HOME whose content holds the key, as relative paths.
  std::vector<std::string> filesHoldingKey() const {
    std::vector<std::string> out;
    for (const auto& rel : listTree(home())) {
      std::string p = home() + "/" + rel;
      if (fileMode(p) < 0) continue;
      struct stat st;
      if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (readFile(p).find(kKey) != std::string::npos) out.push_back(rel);
    }
    return out;
  }

  // The tree under HOME with time stamps and digests replaced by words.
  std::vector<std::string> normalizedTree() const {
    std::vector<std::string> out;
    for (auto rel : listTree(home())) {
      rel = replaceAll(rel, R"(pinelark-backups/\d{8}-\d{6}\.\d{9}(-\d+)?)", "pinelark-backups/STAMP");
      rel = replaceAll(rel, R"(\.bak-\d+)", ".bak-STAMP");
      rel = replaceAll(rel, R"(programs/1\.1\.5-[0-9a-f]{12})", "programs/1.1.5-DIGEST");
      rel = replaceAll(rel, R"(runtimes/0\.157\.0-[0-9a-f]{12})", "runtimes/0.157.0-DIGEST");
      out.push_back(rel);
    }
    return out;
  }

 private:
  static FakeService prepare(FakeService s) {
    s.packageFile = PQ_FAKE_PACKAGE;
    return s;
  }
  TempDir dir_;
  FakeService service_;
  LoopbackSite site_;
};

}  // namespace pqtest
