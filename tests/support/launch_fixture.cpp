#include "support/launch_fixture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/json.h"
#include "base/text.h"

namespace pqtest {

namespace {

std::string lineToml(const std::string& base) {
  return "model = \"m-launch\"\n"
         "model_provider = \"pinelark-openai\"\n\n"
         "[model_providers.pinelark-openai]\n"
         "name = \"PineLark\"\n"
         "base_url = \"" +
         base +
         "/v1\"\n"
         "wire_api = \"responses\"\n"
         "experimental_bearer_token = \"" +
         kLaunchKey +
         "\"\n"
         "requires_openai_auth = false\n";
}

}  // namespace

void makeDirs(const std::string& path) {
  std::string sofar;
  for (const std::string& part : pq::split(path, '/')) {
    sofar += part + "/";
    if (part.empty()) continue;
    if (::mkdir(sofar.c_str(), 0700) != 0) {
      ASSERT_EQ(errno, EEXIST) << sofar;
    }
  }
}

void writeScript(const std::string& path, const std::string& body) { writeFile(path, "#!/bin/sh\n" + body, 0700); }

LaunchHome::LaunchHome(const std::string& quillBody) {
  home = dir_.path() + "/home";
  root = home + "/.config/PineLarkQuill";
  quillHome = home + "/.quill";
  workspace = home + "/Documents/deep/er/work space";
  quill = home + "/bin/quill";
  record = dir_.path() + "/record";
  for (const std::string& d : {root + "/profiles", quillHome, home + "/bin", record}) makeDirs(d);

  writeFile(quillHome + "/pinelark.config.toml", lineToml("https://api.pinelark.test"), 0600);
  writeFile(quillHome + "/pinelark-backup.config.toml", lineToml("https://backup.pinelark.test"), 0600);
  writeFile(quillHome + "/config.toml", lineToml("https://api.pinelark.test"), 0600);
  for (const char* p : {"pinelark", "pinelark-backup"}) writeProfile(p, profileJson(p));

  writeScript(quill, "rec=" + pq::shellQuote(record) +
                         "\n"
                         "waitgo() { while [ ! -e \"$rec/go\" ]; do sleep 0.02; done; }\n"
                         "{ echo \"$#\"; for a in \"$@\"; do echo \"$a\"; done; } > \"$rec/args\"\n"
                         "pwd -P > \"$rec/cwd\"\n"
                         "tr '\\000' '\\n' < /proc/$$/environ > \"$rec/env\"\n"
                         "if [ -t 0 ]; then echo yes > \"$rec/tty\"; else echo no > \"$rec/tty\"; fi\n"
                         "cp \"$QUILL_HOME/config.toml\" \"$rec/config.toml\"\n"
                         "echo QUILL-STARTED\n" +
                         quillBody);
}

std::string LaunchHome::profileJson(const std::string& profile) const {
  return pq::json::encodeState(
      {.Profile = profile, .Executable = quill, .QuillHome = quillHome, .Workspace = workspace}, 2);
}

void LaunchHome::writeProfile(const std::string& profile, const std::string& text) const {
  writeFile(root + "/profiles/" + profile + ".json", text, 0600);
}

std::string LaunchHome::recorded(const std::string& name) const { return readFile(record + "/" + name); }

std::vector<std::string> LaunchHome::recordedEnv() const {
  auto lines = pq::split(recorded("env"), '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

void LaunchHome::go() const { writeFile(record + "/go", "", 0600); }

}  // namespace pqtest
