#include "runtime/locate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "base/text.h"
#include "fs/files.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "ui/ui.h"

namespace pq {
namespace {

using namespace std::chrono_literals;
using pqtest::readFile;
using pqtest::writeFile;

constexpr auto kShortLimit = 400ms;

struct Fake {
  std::string version = "echo 'quill-cli 0.157.0'";
  std::string help = "echo 'Usage: quill exec [OPTIONS]'; echo '  --profile CONFIG_PROFILE_V2'";
};

// A stand-in Quill that logs each run (its path and arguments) to `log`.
void writeFake(const std::string& path, const Fake& f, const std::string& log) {
  ASSERT_TRUE(makeDirs(path.substr(0, path.rfind('/'))));
  writeFile(path,
            "#!/bin/sh\n"
            "echo \"$0 $*\" >> " +
                shellQuote(log) +
                "\n"
                "if [ \"$1\" = --version ]; then\n" +
                f.version +
                "\n"
                "elif [ \"$1\" = exec ] && [ \"$2\" = --help ]; then\n" +
                f.help +
                "\n"
                "else exit 64\n"
                "fi\n",
            0755);
}

class Locate : public ::testing::Test {
 protected:
  std::string log() { return pqtest::exists(t / "log") ? readFile(t / "log") : ""; }

  pqtest::TempDir t;
  UI ui{-1, -1, false};
  App app{t / "home", t / "root", t / "home/.quill", t / "home/work", pq::OS("linux"), "amd64", ui, {}, false};
  pqtest::ScopedEnv env;
};

TEST_F(Locate, CompatibleNeedsBothProbes) {
  struct Case {
    const char* name;
    Fake fake;
    bool want;
  } cases[] = {
      {"both markers present", {}, true},
      {"version with surrounding white space", {.version = "printf '\\n  quill-cli 1.2.3\\n\\n'"}, true},
      {"only <name>.config.toml in help", {.help = "echo 'writes <name>.config.toml'"}, true},
      {"prefix without its blank", {.version = "echo 'quill-cli'"}, false},
      {"prefix glued to the version", {.version = "echo 'quill-cli0.157.0'"}, false},
      {"another program", {.version = "echo 'other-cli 0.157.0'"}, false},
      {"right version, failing status", {.version = "echo 'quill-cli 0.157.0'; exit 1"}, false},
      {"help without either marker", {.help = "echo 'Usage: quill exec'"}, false},
      {"help marker but failing status", {.help = "echo CONFIG_PROFILE_V2; exit 2"}, false},
      {"help marker only on stderr", {.help = "echo CONFIG_PROFILE_V2 >&2"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string quill = t / (std::string("q/") + c.name + "/quill");
    writeFake(quill, c.fake, t / "log");
    EXPECT_EQ(compatible(quill, kShortLimit), c.want);
  }
}

TEST_F(Locate, NothingRunsForAnEmptyOrMissingPath) {
  EXPECT_FALSE(compatible(""));
  EXPECT_FALSE(compatible(t / "missing/quill"));
  writeFile(t / "not-executable", "#!/bin/sh\necho quill-cli 1\n", 0644);
  EXPECT_FALSE(compatible(t / "not-executable", kShortLimit));
}

// A probe that does not finish is killed at the limit, together with
// anything it started that still holds its output open.
TEST_F(Locate, HangingProbesAreStoppedAtTheLimit) {
  struct Case {
    const char* name;
    Fake fake;
  } cases[] = {
      {"sleeps on --version", {.version = "sleep 20"}},
      {"sleeps on exec --help", {.help = "echo CONFIG_PROFILE_V2; sleep 20"}},
      {"grandchild keeps stdout while it sleeps", {.version = "sleep 20 & echo 'quill-cli 1.0'; sleep 20"}},
      {"grandchild keeps stdout after it exits", {.version = "sleep 20 & echo 'quill-cli 1.0'; exit 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string quill = t / (std::string("q/") + c.name + "/quill");
    writeFake(quill, c.fake, t / "log");
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(compatible(quill, kShortLimit));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  }
}

TEST_F(Locate, RuntimesAreProbedInDescendingByteOrder) {
  Fake broken{.help = "echo nothing"};
  for (const char* v : {"0.157.0", "0.99.0", ".hidden"})
    writeFake(app.Root + "/runtimes/" + v + "/bin/quill", broken, t / "log");
  env.set("PATH", t / "empty");

  EXPECT_EQ(findQuill(app, kShortLimit), "");
  const std::string r = app.Root + "/runtimes/";
  EXPECT_EQ(log(), r + "0.99.0/bin/quill --version\n" + r + "0.99.0/bin/quill exec --help\n" + r +
                       "0.157.0/bin/quill --version\n" + r + "0.157.0/bin/quill exec --help\n" + r +
                       ".hidden/bin/quill --version\n" + r + ".hidden/bin/quill exec --help\n");

  // The first that passes wins; later ones are never started.
  writeFake(r + "0.157.0/bin/quill", {}, t / "log");
  ASSERT_EQ(::truncate((t / "log").c_str(), 0), 0);
  EXPECT_EQ(findQuill(app, kShortLimit), r + "0.157.0/bin/quill");
  EXPECT_FALSE(contains(log(), ".hidden"));
}

TEST_F(Locate, StagingDirectoriesAreNeverCandidates) {
  // A killed installation's tree answers the probes like a real one, by
  // itself or through a command record an older run wrote.
  const std::string staged = app.Root + "/runtimes/.install-123/bin/quill";
  writeFake(staged, {}, t / "log");
  env.set("PATH", t / "home/.local/bin");
  ASSERT_TRUE(makeDirs(t / "home/.local/bin"));
  writeFile(app.Root + "/cli-command.json", "{\"Executable\":\"" + staged + "\"}", 0600);
  writeFile(t / "home/.local/bin/quill", "#!/bin/sh\n# PineLark managed CLI command\n", 0700);

  EXPECT_EQ(findQuill(app, kShortLimit), "");
  EXPECT_EQ(log(), "");
}

TEST_F(Locate, PathSearchComesFirstAndRelativeResultsAreDropped) {
  writeFake(t / "bin/quill", {}, t / "log");
  writeFake(app.Root + "/runtimes/1.0/bin/quill", {}, t / "log");

  env.set("PATH", t / "nothing:" + t / "bin/");
  EXPECT_EQ(findQuill(app, kShortLimit), t / "bin/quill");

  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir((t / "bin").c_str()), 0);
  for (const char* path : {":/usr/bin", ".:/usr/bin"}) {
    SCOPED_TRACE(path);
    env.set("PATH", path);
    EXPECT_EQ(findQuill(app, kShortLimit), app.Root + "/runtimes/1.0/bin/quill");
  }
  ASSERT_EQ(::chdir(cwd), 0);
}

TEST_F(Locate, CommandEntryOnPathResolvesToItsRecordedExecutable) {
  // The entry itself would fail the probes; only its record counts.
  const std::string entry = app.Home + "/.local/bin/quill";
  writeFake(entry, {.version = "echo wrong"}, t / "log");
  writeFake(t / "real/bin/quill", {}, t / "log");
  writeFake(app.Root + "/runtimes/1.0/bin/quill", {}, t / "log");
  env.set("PATH", app.Home + "/.local/bin");

  // Without a record the entry is dropped without being run.
  EXPECT_EQ(findQuill(app, kShortLimit), app.Root + "/runtimes/1.0/bin/quill");
  EXPECT_FALSE(contains(log(), entry));

  // A relative record is made absolute against the working directory.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(t.path().c_str()), 0);
  ASSERT_TRUE(makeDirs(t / "home/.local/bin"));
  writeFile(app.Root + "/cli-command.json", R"({"Executable":"real/bin/quill"})", 0600);
  EXPECT_EQ(findQuill(app, kShortLimit), t / "real/bin/quill");
  ASSERT_EQ(::chdir(cwd), 0);
  EXPECT_FALSE(contains(log(), entry));
}

}  // namespace
}  // namespace pq
