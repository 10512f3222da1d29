// The built program interrupted from outside during the download: Ctrl+C,
// SIGTERM or a kill ends it (with the usual status for the first two) and
// leaves what arrived in the partial file, private, for the next run, which
// asks the mirror only for the rest.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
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

// The partial file in `dir`, or "".
std::string partialIn(const std::string& dir) {
  for (const auto& n : pqtest::listDir(dir))
    if (n.ends_with(".partial")) return dir + "/" + n;
  return "";
}

off_t sizeOf(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Starts the program with `env`, its input from a pipe whose writing end is
// returned in `input`; output goes nowhere.
pid_t startProgram(std::vector<std::string> env, int& input) {
  int in[2];
  if (::pipe(in) != 0) return -1;
  pid_t pid = ::fork();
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
  input = in[1];
  return pid;
}

TEST(Interrupt, SignalOrKillDuringTheDownloadKeepsThePartialForTheNextRun) {
  const std::string package = pqtest::readFile(PQ_FAKE_PACKAGE);
  const uint64_t size = package.size();
  // The mirror honours ranges; a whole answer sends half the package and
  // then holds the transfer open.
  pqtest::LoopbackSite site([&](const pqtest::Request& r) {
    pqtest::Response resp = pqtest::rangedAnswer(r, size, "\"fake-1\"");
    resp.body = package;
    if (resp.status == 200) resp.stallAfter = size / 2, resp.stallFor = 20s;
    return resp;
  });
  for (int sig : {SIGINT, SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig);
    pqtest::TempDir home;
    auto env = pqtest::baseEnv(home.path());
    for (const auto& v : site.childEnv()) env.push_back(v);
    const std::string downloads = home / ".config/PineLarkQuill/downloads";
    const size_t before = site.server().requests().size();

    int input = -1;
    const pid_t pid = startProgram(env, input);
    ASSERT_GT(pid, 0);
    // Yes to starting, yes to the download.
    ASSERT_EQ(::write(input, "\n\n", 2), 2);
    for (int i = 0; i < 800 && sizeOf(partialIn(downloads)) < static_cast<off_t>(size / 2); ++i) {
      std::this_thread::sleep_for(25ms);
    }
    ASSERT_EQ(sizeOf(partialIn(downloads)), static_cast<off_t>(size / 2))
        << ::testing::PrintToString(pqtest::listDir(downloads));
    ::kill(pid, sig);
    // A program that wrongly lives on meets the end of its input rather than
    // waiting for an answer forever, and is stopped if it still goes on.
    ::close(input);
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
    const std::string partial = partialIn(downloads);
    ASSERT_FALSE(partial.empty()) << ::testing::PrintToString(pqtest::listDir(downloads));
    EXPECT_EQ(pqtest::fileDigest(partial), pqtest::digestOf(package.substr(0, size / 2)));
    EXPECT_EQ(pqtest::fileMode(partial), 0600);

    // The next run goes on from there and installs.
    auto next = pqtest::runProgram({PQ_TEST_BINARY}, {.env = env, .input = "\n\n"});
    EXPECT_NE(next.out.find("下载完成，完整性检查通过。"), std::string::npos) << next.out << next.err;
    EXPECT_NE(next.out.find("Quill 安装完成并通过运行检查。"), std::string::npos);
    const auto requests = site.server().requests();
    ASSERT_EQ(requests.size() - before, 2u);
    EXPECT_EQ(requests.back().header("Range"), "bytes=" + std::to_string(size / 2) + "-");
    EXPECT_EQ(requests.back().header("If-Range"), "\"fake-1\"");
    const auto sent = site.server().bodyBytesSent();
    EXPECT_LE(sent[before] + sent[before + 1], size * 11 / 10);
    EXPECT_TRUE(partialIn(downloads).empty()) << ::testing::PrintToString(pqtest::listDir(downloads));
  }
}

}  // namespace
