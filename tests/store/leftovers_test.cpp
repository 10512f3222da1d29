#include "store/leftovers.h"

#include <gtest/gtest.h>

#include "fs/atomic_file.h"
#include "fs/files.h"
#include "support/file_checks.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "ui/ui.h"

namespace pq {
namespace {

using pqtest::exists;
using pqtest::writeFile;

// Every place a run of ours makes a temporary, as a killed run leaves it.
TEST(RunLeftovers, EveryPlaceARunWritesIsSwept) {
  pqtest::TempDir t;
  pqtest::ScopedEnv env;
  env.set("XDG_DATA_HOME", t / "data");
  env.set("TMPDIR", t / "tmp");
  UI ui{-1, -1, false};
  App app{t / "home", t / "root", t / "home/.quill", t / "home/work", "linux", "amd64", ui, {}, false};
  const std::string quillHome = t / "other-quill";
  const std::vector<std::string> left = {
      app.Root + "/.write-aaaaaa",
      app.Root + "/profiles/.write-bbbbbb",
      app.Root + "/launchers/.write-cccccc",
      app.Root + "/programs/1.1.5-0123456789ab/.write-dddddd",
      app.Root + "/downloads/quill-12.tar.gz.partial",
      app.Root + "/runtimes/.install-34/bin/quill",
      app.Home + "/.write-eeeeee",
      app.Home + "/.local/bin/.write-ffffff",
      app.Home + "/Desktop/.write-gggggg",
      t / "data/applications/.write-hhhhhh",
      quillHome + "/.pinelark-write-iiiiii",
      quillHome + "/pinelark-backups/20261214-101500.123456789/.pinelark-write-jjjjjj",
      // Probe directories, in every directory the wizard probes.
      app.Root + "/.pinelark-check-aaaaaa/probe",
      app.Home + "/.pinelark-check-bbbbbb/probe",
      app.QuillHome + "/.pinelark-check-cccccc/probe",
      app.Workspace + "/.pinelark-check-dddddd/probe",
      app.Home + "/.local/bin/.pinelark-check-eeeeee/probe",
      t / "tmp/.pinelark-check-ffffff/probe",
      app.Root + "/tmp/.pinelark-check-gggggg/probe",
  };
  const std::vector<std::string> kept = {
      app.Root + "/profiles/pinelark.json",
      app.Home + "/.write-notes",
      quillHome + "/.write-kkkkkk",  // not the pattern used there
      quillHome + "/pinelark-backups/20261214-101500.123456789/config.toml",
      app.Home + "/.pinelark-check-notours/probe",
  };
  for (const auto& f : left) {
    ASSERT_TRUE(makeDirs(parentDir(f)));
    writeFile(f, "partial", 0600);
  }
  for (const auto& f : kept) {
    ASSERT_TRUE(makeDirs(parentDir(f)));
    writeFile(f, "keep", 0600);
  }

  sweepRunLeftovers(app, quillHome);
  for (const auto& f : left) EXPECT_FALSE(exists(f)) << f;
  EXPECT_FALSE(exists(app.Root + "/runtimes/.install-34"));
  for (const auto& f : left) {
    if (f.ends_with("/probe")) EXPECT_FALSE(exists(parentDir(f))) << f;
  }
  for (const auto& f : kept) EXPECT_TRUE(exists(f)) << f;
}

}  // namespace
}  // namespace pq
