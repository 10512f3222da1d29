// The built program interrupted from outside during the download: Ctrl+C or
// SIGTERM ends it with the usual status and takes the partial file along.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/child.h"
#include "support/file_checks.h"
#include "support/loopback_site.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

bool hasPartial(const std::string& dir) {
  for (const auto& n : pqtest::listDir(dir))
    if (n.ends_with(".partial")) return true;
  return false;
}

TEST(Interrupt, SignalDuringTheDownloadRemovesThePartialFile) {
  const std::string package = pqtest::readFile(PQ_FAKE_PACKAGE);
  // The mirror sends a little and then holds the transfer open.
  pqtest::LoopbackSite site([&](const pqtest::Request&) {
    return pqtest::Response{.body = package, .stallAfter = 100, .stallFor = 20s};
  });
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    pqtest::TempDir home;
    auto env = pqtest::baseEnv(home.path());
    for (const auto& v : site.childEnv()) env.push_back(v);
    const std::string downloads = home / ".config/PineLarkQuill/downloads";

    int in[2];
    ASSERT_EQ(::pipe(in), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::close(in[0]);
      ::close(in[1]);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      std::vector<char*> argv = {const_cast<char*>(PQ_TEST_BINARY), nullptr};
      std::vector<char*> envp;
      for (auto& v : env) envp.push_back(v.data());
      envp.push_back(nullptr);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    // Yes to starting, yes to the download.
    ASSERT_EQ(::write(in[1], "\n\n", 2), 2);
    for (int i = 0; i < 400 && !hasPartial(downloads); ++i) std::this_thread::sleep_for(25ms);
    ASSERT_TRUE(hasPartial(downloads));
    ::kill(pid, sig);
    // A program that wrongly lives on meets the end of its input rather than
    // waiting for an answer forever, and is stopped if it still goes on.
    ::close(in[1]);
    int status = 0;
    pid_t ended = 0;
    for (int i = 0; i < 1200 && ended == 0; ++i) {
      ended = ::waitpid(pid, &status, WNOHANG);
      if (ended == 0) std::this_thread::sleep_for(25ms);
    }
    if (ended == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      FAIL() << "the program outlived signal " << sig << " by 30 s";
    }
    ASSERT_EQ(ended, pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    EXPECT_FALSE(hasPartial(downloads)) << ::testing::PrintToString(pqtest::listDir(downloads));
  }
}

}  // namespace
