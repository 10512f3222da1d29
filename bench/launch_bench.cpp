// Start-up cost of the program, measured the way a user meets it:
//   launch PROFILE (Quill being /bin/true)   vs  /bin/true run directly
//   --version                                vs  /bin/true
// Every run is a fresh child in a new session whose controlling terminal is
// a fresh pseudo-terminal (launch runs Quill on it), from fork to the end of
// its output. Runs alternate, so a busy moment of the machine falls on all
// contenders alike, and the median of each is reported.
//
//   pq_launch_bench [--runs N] PROGRAM...
//
// Each PROGRAM is measured on its own (a release file that cannot run on
// this machine is reported and skipped).
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/temp_dir.h"

namespace {

struct Sample {
  double ms = 0;
  double cpuMs = 0;
  int status = -1;
  std::string output;
};

// Runs argv with exactly `env` under a new pseudo-terminal and waits until
// the child has ended and every holder of the terminal has let it go.
Sample runInTerminal(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  args.push_back(nullptr);
  envp.push_back(nullptr);

  int master = -1, slave = -1;
  struct winsize ws {};
  ws.ws_row = 24;
  ws.ws_col = 80;
  if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) std::exit(1);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid < 0) std::exit(1);
  if (pid == 0) {
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    ::close(master);
    if (slave > 2) ::close(slave);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(slave);
  Sample s;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n > 0) {
      s.output.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO: the last holder of the terminal is gone
    }
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  s.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  ::close(master);
  s.cpuMs = (static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
             static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec)) /
            1e3;
  s.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return s;
}

double medianOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Series {
  std::vector<double> ms, cpu;
  void add(const Sample& s) {
    ms.push_back(s.ms);
    cpu.push_back(s.cpuMs);
  }
  double wall() const { return medianOf(ms); }
  double cpuMedian() const { return medianOf(cpu); }
};

bool writeText(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  return std::fclose(f) == 0 && ok;
}

// A HOME with one saved custom line whose Quill is `quill`.
struct BenchHome {
  pqtest::TempDir dir;
  std::string home = dir.path() + "/home";
  std::string quillHome = home + "/.quill";
  std::string root = home + "/.config/PineLarkQuill";

  explicit BenchHome(const std::string& quill) {
    for (const std::string& d : {home, home + "/.config", root, root + "/profiles", quillHome})
      ::mkdir(d.c_str(), 0700);
    const pq::State state{.Profile = "pinelark-custom",
                          .Executable = quill,
                          .QuillHome = quillHome,
                          .Workspace = home + "/work",
                          .KeyFile = ""};
    const bool ok = writeText(root + "/profiles/pinelark-custom.json", pq::json::encodeState(state, 2)) &&
                    writeText(quillHome + "/pinelark-custom.config.toml",
                              "model = \"bench-model\"\n"
                              "model_provider = \"pinelark-custom\"\n\n"
                              "[model_providers.pinelark-custom]\n"
                              "name = \"PineLark API\"\n"
                              "base_url = \"https://llm.bench.example/v1\"\n"
                              "wire_api = \"responses\"\n"
                              "experimental_bearer_token = \"sk-bench-00000000\"\n"
                              "requires_openai_auth = false\n");
    if (!ok) std::exit(1);
  }
  std::vector<std::string> env() const { return {"HOME=" + home, "PATH=/usr/bin:/bin", "LANG=C.UTF-8", "TERM=xterm"}; }
};

struct FileStamp {
  ino_t ino = 0;
  long sec = 0, nsec = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp stampOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {st.st_ino, static_cast<long>(st.st_mtim.tv_sec), static_cast<long>(st.st_mtim.tv_nsec)};
}

int countEntries(const std::string& dir) { return static_cast<int>(pqtest::listTree(dir).size()); }

void verdict(const char* name, double value, const char* unit, double target) {
  std::printf("  %-44s %8.2f %-3s target <= %g %s  %s\n", name, value, unit, target, unit,
              value <= target ? "met" : "MISSED");
}

// Returns false when the program cannot run here.
bool benchProgram(const std::string& program, int runs) {
  const std::string quill = "/bin/true";
  BenchHome h(quill);
  const std::vector<std::string> launchArgs = {program, "launch", "pinelark-custom"};

  const Sample probe = runInTerminal({program, "--version"}, h.env());
  if (probe.status != 0) {
    std::printf("\n%s: cannot run here (status %d), skipped\n", program.c_str(), probe.status);
    return false;
  }
  // The first launch makes the line the default and its workspace; the
  // measured ones find both in place, as every later launch of a user does.
  const Sample first = runInTerminal(launchArgs, h.env());
  if (first.status != 0) {
    std::printf("\n%s: launch failed (status %d):\n%s\n", program.c_str(), first.status, first.output.c_str());
    return false;
  }
  const FileStamp config = stampOf(h.quillHome + "/config.toml");
  const int entries = countEntries(h.home);

  Series launch, direct, version, trueAlone;
  for (int i = 0; i < runs; ++i) {
    launch.add(runInTerminal(launchArgs, h.env()));
    direct.add(runInTerminal({quill}, h.env()));
    version.add(runInTerminal({program, "--version"}, h.env()));
    trueAlone.add(runInTerminal({"/bin/true"}, h.env()));
  }
  const bool untouched = stampOf(h.quillHome + "/config.toml") == config && countEntries(h.home) == entries;

  std::printf("\n%s (%d runs each, in a pseudo-terminal; median)\n", program.c_str(), runs);
  std::printf("  %-44s %8s %8s\n", "", "wall ms", "cpu ms");
  auto row = [](const char* name, const Series& s) {
    std::printf("  %-44s %8.2f %8.2f\n", name, s.wall(), s.cpuMedian());
  };
  row("launch pinelark-custom (Quill: /bin/true)", launch);
  row("/bin/true directly", direct);
  row("--version", version);
  row("/bin/true", trueAlone);
  verdict("launch overhead over a direct exec", launch.wall() - direct.wall(), "ms", 10);
  verdict("--version / /bin/true", version.wall() / trueAlone.wall(), "", 3);
  std::printf("  %-44s %s\n", "repeated launches left HOME untouched", untouched ? "yes" : "NO");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 21;
  std::vector<std::string> programs;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else {
      programs.push_back(a);
    }
  }
  if (programs.empty()) {
    std::fprintf(stderr, "usage: %s [--runs N] PROGRAM...\n", argv[0]);
    return 2;
  }
  std::printf("start-up: launch and --version\n");
  for (const auto& p : programs) {
    if (::access(p.c_str(), X_OK) != 0) {
      std::printf("\n%s: not found, skipped\n", p.c_str());
      continue;
    }
    benchProgram(p, runs);
  }
  return 0;
}
