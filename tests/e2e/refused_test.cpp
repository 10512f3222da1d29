// The wizard's save on a system that refuses what systems may refuse: a
// file system that keeps no locks, a desktop folder closed to the program.
// The refusals come from a preloaded library, in the program only.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/user_machine.h"
#include "support/file_checks.h"

namespace {

using pqtest::kKey;
using pqtest::UserMachine;

const std::string kSystemPath = "/usr/bin:/bin";
const std::string kPrimary = std::string("1\n1\n1\n") + kKey + "\n\n2\n";

pqtest::RunResult wizard(UserMachine& m, const std::vector<std::string>& refusals) {
  auto env = m.env(m.tools() + "/bin:" + kSystemPath);
  env.push_back("LD_PRELOAD=" PQ_REFUSALS);
  env.push_back("PQ_REFUSE_PROGRAM=" + std::filesystem::path(PQ_TEST_BINARY).filename().string());
  env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
  env.insert(env.end(), refusals.begin(), refusals.end());
  return pqtest::runProgram({PQ_TEST_BINARY}, {.env = env, .input = kPrimary, .cwd = m.home()});
}

// Where the file system keeps no locks (an NFS mount without them, a file
// system without advisory locks), flock answers with one of these, and the
// save goes on without its locks. On macOS ENOTSUP and EOPNOTSUPP are two
// values (45 and 102), and its flock answers ENOTSUP; here they are one, and
// tests/sys holds the macOS build to both. Any other error stops the run
// before it writes: the table, not a catch-all, decides.
TEST(Refused, AFileSystemWithoutLocksStillSaves) {
  struct Case {
    const char* name;
    int err;
    bool saves;
  } cases[] = {
      {"ENOLCK", ENOLCK, true}, {"ENOTSUP", ENOTSUP, true}, {"EOPNOTSUPP", EOPNOTSUPP, true},
      {"ENOSYS", ENOSYS, true}, {"EINVAL", EINVAL, true},   {"EIO", EIO, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserMachine m;
    m.installQuillOutsideHome();
    auto r = wizard(m, {"PQ_REFUSE_FLOCK=" + std::to_string(c.err)});
    const std::string config = m.home() + "/.quill/config.toml";
    if (!c.saves) {
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_FALSE(pqtest::exists(config));
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(pqtest::readFile(config).find(kKey), std::string::npos);
    EXPECT_TRUE(pqtest::exists(m.home() + "/.local/bin/quill"));
    EXPECT_TRUE(pqtest::exists(m.root() + "/launchers/启动 Quill.sh"));
  }
}

// A desktop folder the program may not open (macOS's privacy prompt
// answered "Don't Allow": EPERM) costs only the desktop entries: the run
// says so in its line and saves everything else.
TEST(Refused, ADesktopClosedToTheProgramCostsOnlyItsEntries) {
  UserMachine m;
  m.installQuillOutsideHome();
  const std::string desktop = m.home() + "/Desktop";
  ASSERT_EQ(::mkdir(desktop.c_str(), 0700), 0);
  auto r = wizard(m, {"PQ_REFUSE_FOLDER=" + desktop});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("桌面无法写入，请使用上方启动入口目录。\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("未完成"), std::string::npos) << r.out;
  EXPECT_EQ(pqtest::listTree(desktop), std::vector<std::string>{});
  EXPECT_NE(pqtest::readFile(m.home() + "/.quill/config.toml").find(kKey), std::string::npos);
  for (const char* rel : {"/.local/bin/quill", "/.local/share/applications/pinelark-quill.desktop",
                          "/.config/PineLarkQuill/launchers/启动 Quill.sh"}) {
    EXPECT_TRUE(pqtest::exists(m.home() + rel)) << rel;
  }
}

}  // namespace
