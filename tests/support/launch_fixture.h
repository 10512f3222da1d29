// A home directory holding everything a launch reads, written by hand so
// that launch tests do not depend on the wizard: saved profiles for both
// PineLark lines, their Quill profile files, a config.toml naming the
// primary line, and a fake Quill (a shell script) that records how it was
// started before it runs the test's own commands.
#pragma once

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace pqtest {

inline constexpr const char* kLaunchKey = "sk-launch-secret-0123456789";

// Creates `path` with its missing parents.
void makeDirs(const std::string& path);
// Writes "#!/bin/sh\n" + body with mode 0700.
void writeScript(const std::string& path, const std::string& body);

class LaunchHome {
 public:
  // `quillBody` runs after the fake Quill has recorded its arguments
  // (record/args: the count, then one per line), working directory
  // (record/cwd), raw environment (record/env), whether its input is a
  // terminal (record/tty), the config.toml it found (record/config.toml),
  // and printed "QUILL-STARTED". In the body, `waitgo` waits until the test
  // calls go().
  explicit LaunchHome(const std::string& quillBody = "exit 0\n");

  std::string home, root, quillHome, workspace, quill, record;

  std::string recorded(const std::string& name) const;
  std::vector<std::string> recordedEnv() const;
  void go() const;
  // The profile file text for `profile` with the given fields.
  void writeProfile(const std::string& profile, const std::string& text) const;
  std::string profileJson(const std::string& profile) const;

 private:
  TempDir dir_;
};

}  // namespace pqtest
