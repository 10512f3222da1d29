// Download-and-verify and unpack of a realistic release package, measured
// against the standard tools on the same file:
//   ours: download (HTTPS, write, SHA-256 in one pass)  vs  curl -o FILE (+ sha256sum FILE)
//   ours: unpack                                         vs  tar -xzf FILE
//   ours: both, the whole install                        vs  curl -o, sha256sum and tar -xzf
//   ours: a download broken off twice and resumed: the bytes sent, against the package
//   ours: decoding a 1 MiB model list                    vs  a plain DOM parse of it
// The download is measured at full loopback speed, where the server holds
// one of the machine's cores and the hash cannot hide behind the transfer
// (so the CPU time is what is compared there), and at paced rates like a
// real link's, where it can.
// Each run is a fresh child process (our code runs in pq_install_child), so
// wall time, CPU time and peak resident memory (wait4's rusage) are
// measured the same way for everyone. Runs alternate and the median of
// each is reported.
// With --release, the pq_install_child of a release build (linked like the
// release file: its C library, allocator and inflater) runs the same
// download + verify and unpack, alternating with this build's.
//
//   pq_bench DATA_DIR [RUNS] [--release CHILD]
//   pq_bench DATA_DIR --package-only   (makes the package if missing, prints its path)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "runtime/download.h"
#include "runtime/inflate.h"
#include "service/models.h"
#include "support/https_server.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "tools/tar_writer.h"

namespace {

struct Sample {
  double seconds = 0;
  double cpu = 0;  // user + system, the child and what it waited for
  double peakMB = 0;
};

// Bytes that compress about 2:1 with gzip -6, like a real executable:
// incompressible stretches mixed with text-like runs.
class Content {
 public:
  explicit Content(uint64_t seed) : rng_(seed) {
    for (int i = 0; i < 500; ++i) {
      std::string w;
      const int len = 2 + static_cast<int>(rng_() % 10);
      for (int j = 0; j < len; ++j) w += static_cast<char>('a' + rng_() % 26);
      words_.push_back(w);
    }
  }
  std::string block(size_t size) {
    std::string out;
    out.reserve(size);
    while (out.size() < size) {
      if (rng_() % 100 < 40) {
        for (int i = 0; i < 512; ++i) out += static_cast<char>(rng_());
      } else {
        for (int i = 0; i < 96; ++i) {
          out += words_[rng_() % words_.size()];
          out += (rng_() % 8 == 0) ? '\n' : ' ';
        }
      }
    }
    out.resize(size);
    return out;
  }

 private:
  std::mt19937_64 rng_;
  std::vector<std::string> words_;
};

void makePackage(const std::string& path) {
  std::printf("building the benchmark package %s ...\n", path.c_str());
  std::fflush(stdout);
  pqtest::GzipFile gz(path + ".tmp", 6);
  Content content(20261214);
  auto addFile = [&](const std::string& name, int64_t size, uint32_t mode) {
    gz.write(pqtest::tarHeader({.Name = name, .Mode = mode, .Size = size}));
    for (int64_t left = size; left > 0;) {
      const size_t n = static_cast<size_t>(std::min<int64_t>(left, 1 << 20));
      gz.write(content.block(n));
      left -= static_cast<int64_t>(n);
    }
    gz.write(pqtest::tarPadding(size));
  };
  for (const char* dir : {"bin/", "lib/", "share/", "share/quill/", "share/quill/docs/"}) {
    gz.write(pqtest::tarHeader({.Name = dir, .Type = '5', .Mode = 0755}));
  }
  addFile("bin/quill", 180'000'000, 0755);
  addFile("bin/quill-helper", 5'000'000, 0755);
  addFile("lib/libquill-core.so", 60'000'000, 0644);
  addFile("lib/libquill-ui.so", 30'000'000, 0644);
  for (int i = 0; i < 100; ++i) addFile("share/quill/docs/page-" + std::to_string(i) + ".md", 100'000, 0644);
  gz.write(pqtest::tarEnd());
  if (!gz.close() || ::rename((path + ".tmp").c_str(), path.c_str()) != 0) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

// Runs argv in a fresh child with `env` added, and measures it. A child
// that fails ends the benchmark, unless `mayFail`.
Sample measure(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
               const std::string& stdoutFile = "/dev/null", bool mayFail = false) {
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid < 0) std::exit(1);
  if (pid == 0) {
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    int out = ::open(stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    // An expected failure's message is not the benchmark's output.
    if (mayFail) ::dup2(::open("/dev/null", O_WRONLY), 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  Sample s;
  s.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  s.peakMB = static_cast<double>(usage.ru_maxrss) / 1024.0;
  s.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
          static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  if (!mayFail && (!WIFEXITED(status) || WEXITSTATUS(status) != 0)) {
    std::fprintf(stderr, "failed: %s\n", argv[0].c_str());
    std::exit(1);
  }
  return s;
}

Sample combine(Sample a, Sample b) { return {a.seconds + b.seconds, a.cpu + b.cpu, std::max(a.peakMB, b.peakMB)}; }

double medianOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Wall and CPU time are each the median of their own; memory is the peak.
Sample median(const std::vector<Sample>& v) {
  std::vector<double> wall, cpu;
  Sample m;
  for (const auto& s : v) {
    wall.push_back(s.seconds);
    cpu.push_back(s.cpu);
    m.peakMB = std::max(m.peakMB, s.peakMB);
  }
  m.seconds = medianOf(wall);
  m.cpu = medianOf(cpu);
  return m;
}

// The time of the fastest of `runs` calls of `fn`, in milliseconds.
template <class Fn>
double bestMs(int runs, Fn fn) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

// Decoding the largest model lists the 1 MiB cap lets through, against a
// plain DOM parse of the same bytes by the JSON library underneath.
void listingBench() {
  std::string empties = R"({"data":[{})";
  while (empties.size() + 5 <= (1 << 20)) empties += ",{}";
  empties += "]}";
  std::string ids = R"({"data":[)";
  for (int i = 0; ids.size() + 40 <= (1 << 20); ++i) {
    ids += (i ? "," : "") + std::string(R"({"id":"model-)") + std::to_string(i) + R"(","object":"model"})";
  }
  ids += "]}";
  std::printf("\n%-48s %9s %9s %7s %-8s\n", "model list (1 MiB)", "ours ms", "DOM ms", "ratio", "target");
  for (const auto& [name, body] : {std::pair{"349,522 empty objects", &empties}, {"ids with one more member", &ids}}) {
    size_t kept = 0;
    const double ours = bestMs(5, [&] { kept += pq::decodeModelListing(*body).Models.size(); });
    const double dom = bestMs(5, [&] { kept += nlohmann::json::parse(*body).size(); });
    const double r = ours / dom;
    std::printf("%-48s %9.1f %9.1f %7.2f %-8s %s\n", (std::string(name) + " (" + std::to_string(body->size()) + " B)").c_str(),
                ours, dom, r, "<= 1.00", r <= 1.0 ? "met" : "MISSED");
    if (kept == 0) std::printf("(nothing decoded)\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string release;
  std::vector<std::string> plain;
  bool packageOnly = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--release" && i + 1 < argc) {
      release = argv[++i];
    } else if (std::string(argv[i]) == "--package-only") {
      packageOnly = true;
    } else {
      plain.push_back(argv[i]);
    }
  }
  if (plain.empty() || plain.size() > 2) {
    std::fprintf(stderr, "usage: %s DATA_DIR [RUNS] [--release CHILD] | DATA_DIR --package-only\n", argv[0]);
    return 2;
  }
  const std::string data = plain[0];
  const int runs = plain.size() > 1 ? std::atoi(plain[1].c_str()) : 3;
  ::mkdir(data.c_str(), 0700);
  const std::string package = data + "/quill-bench.tar.gz";
  struct stat st;
  if (::stat(package.c_str(), &st) != 0) makePackage(package);
  if (::stat(package.c_str(), &st) != 0) return 1;
  if (packageOnly) {
    std::printf("%s\n", package.c_str());
    return 0;
  }
  const int64_t size = st.st_size;
  auto digest = pq::fileHash(package);
  if (!digest) return 1;

  for (const char* v : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) ::unsetenv(v);
  // The paced rates, in MB/s; the path of a request names its rate.
  const std::vector<int> rates = {50, 10};
  pqtest::TestCA ca;
  // "/cut/...": a mirror that honours ranges and drops the connection at
  // 30 % and 60 % of the package, counting from the first request after
  // `cuts` is reset.
  std::atomic<int> cuts{0};
  pqtest::HttpsServer server(ca.issue({"localhost"}), [&](const pqtest::Request& req) {
    if (req.path.starts_with("/cut/")) {
      pqtest::Response r = pqtest::rangedAnswer(req, static_cast<uint64_t>(size), "\"bench\"");
      r.bodyFile = package;
      const int k = cuts++;
      if (k < 2) r.closeAfter = static_cast<uint64_t>(size) * (3 * (k + 1)) / 10 - r.bodyFrom;
      return r;
    }
    pqtest::Response r;
    r.bodyFile = package;
    r.bytesPerSecond = static_cast<uint64_t>(std::atoll(req.path.c_str() + 1)) * 1'000'000;
    return r;
  });
  auto url = [&](int rate) {
    return "https://127.0.0.1:" + std::to_string(server.port()) + "/" + std::to_string(rate) + "/quill.tar.gz";
  };
  const std::vector<std::string> env = {"SSL_CERT_FILE=" + ca.pemPath()};
  const std::string me = PQ_INSTALL_CHILD;
  std::printf("package: %.1f MB compressed, %d runs each (median), child processes, inflater %s\n", size / 1e6,
              runs, pq::GzipReader::engine());
  std::fflush(stdout);

  pqtest::TempDir work;
  int n = 0;
  auto downloadBy = [&](const std::string& child, int rate) {
    const std::string a = work / ("ours-" + std::to_string(n++));
    Sample s = measure({child, "--download", url(rate), a, std::to_string(size), *digest}, env);
    ::unlink(a.c_str());
    return s;
  };
  auto ours = [&](int rate) { return downloadBy(me, rate); };
  auto unpackBy = [&](const std::string& child, const std::string& name) {
    const std::string x = work / name;
    ::mkdir(x.c_str(), 0700);
    Sample s = measure({child, "--unpack", package, x});
    pqtest::removeTree(x);
    return s;
  };
  // curl's sample, and one of each `after` command run on the file it got.
  auto curl = [&](int rate, std::vector<std::vector<std::string>> after = {}, std::vector<Sample>* afterSamples = {}) {
    const std::string b = work / ("curl-" + std::to_string(n++));
    Sample s = measure({"curl", "-sS", "--fail", "--cacert", ca.pemPath(), "-o", b, url(rate)});
    for (auto& cmd : after) {
      cmd.push_back(b);
      afterSamples->push_back(measure(cmd));
    }
    ::unlink(b.c_str());
    return s;
  };

  std::vector<Sample> ourGet, curlGet, curlPlusSum, dgst, ourUnpack, tarUnpack, relGet, relUnpack;
  for (int i = 0; i < runs; ++i) {
    ourGet.push_back(ours(0));
    if (!release.empty()) relGet.push_back(downloadBy(release, 0));
    std::vector<Sample> hashes;
    const Sample c = curl(0, {{"sha256sum"}, {"openssl", "dgst", "-sha256"}}, &hashes);
    curlGet.push_back(c);
    curlPlusSum.push_back(combine(c, hashes[0]));
    dgst.push_back(hashes[1]);

    ourUnpack.push_back(unpackBy(me, "x-ours-" + std::to_string(i)));
    if (!release.empty()) relUnpack.push_back(unpackBy(release, "x-release-" + std::to_string(i)));
    const std::string y = work / ("x-tar-" + std::to_string(i));
    ::mkdir(y.c_str(), 0700);
    tarUnpack.push_back(measure({"tar", "-xzf", package, "-C", y}));
    pqtest::removeTree(y);
  }
  std::vector<std::vector<Sample>> pacedOurs(rates.size()), pacedCurl(rates.size());
  for (size_t r = 0; r < rates.size(); ++r) {
    for (int i = 0; i < runs; ++i) {
      pacedOurs[r].push_back(ours(rates[r]));
      pacedCurl[r].push_back(curl(rates[r]));
    }
  }

  // A download broken off twice, resumed by the next attempt each time as
  // the installation's automatic attempts do: the bytes the mirror sent.
  std::vector<double> resumedBytes, resumedSeconds;
  for (int i = 0; i < runs; ++i) {
    const std::string a = work / ("resumed-" + std::to_string(i));
    const size_t first = server.bodyBytesSent().size();
    cuts = 0;
    double seconds = 0;
    int attempts = 0;
    bool done = false;
    while (!done && attempts < 3) {
      const std::string cut = "https://127.0.0.1:" + std::to_string(server.port()) + "/cut/quill.tar.gz";
      const Sample s = measure({me, "--download", cut, a, std::to_string(size), *digest}, env, "/dev/null", true);
      seconds += s.seconds;
      ++attempts;
      struct stat got;
      done = ::stat(a.c_str(), &got) == 0 && got.st_size == size;
    }
    if (!done || pq::fileHash(a).value_or("") != *digest) {
      std::fprintf(stderr, "the interrupted download did not complete in 3 attempts\n");
      return 1;
    }
    const auto sent = server.bodyBytesSent();
    uint64_t total = 0;
    for (size_t k = first; k < sent.size(); ++k) total += sent[k];
    resumedBytes.push_back(static_cast<double>(total) / static_cast<double>(size));
    resumedSeconds.push_back(seconds);
    ::unlink(a.c_str());
  }

  const Sample og = median(ourGet), cg = median(curlGet), cs = median(curlPlusSum), hd = median(dgst),
               ou = median(ourUnpack), tu = median(tarUnpack);
  std::printf("\n%-40s %9s %9s %9s\n", "", "seconds", "cpu s", "peak MB");
  auto row = [](const std::string& name, const Sample& s) {
    std::printf("%-40s %9.2f %9.2f %9.1f\n", name.c_str(), s.seconds, s.cpu, s.peakMB);
  };
  row("download + verify (ours)", og);
  row("curl -o FILE", cg);
  row("curl -o FILE; sha256sum FILE", cs);
  row("openssl dgst -sha256 FILE", hd);
  row("unpack (ours)", ou);
  row("tar -xzf FILE", tu);
  for (size_t r = 0; r < rates.size(); ++r) {
    row("at " + std::to_string(rates[r]) + " MB/s: download + verify (ours)", median(pacedOurs[r]));
    row("at " + std::to_string(rates[r]) + " MB/s: curl -o FILE", median(pacedCurl[r]));
  }

  std::printf("\n%-48s %7s %-8s %s\n", "ratio", "value", "target", "");
  auto ratio = [](const std::string& name, double value, double target, bool below = false) {
    const bool met = below ? value < target : value <= target;
    char goal[32];
    std::snprintf(goal, sizeof goal, "%s %.2f", below ? "<" : "<=", target);
    std::printf("%-48s %7.2f %-8s %s\n", name.c_str(), value, goal, met ? "met" : "MISSED");
  };
  // The CPU time of the transfer itself is curl's; one SHA-256 pass is
  // the least that verifying adds.
  const double hashCpu = hd.cpu;
  std::printf("%-48s %7.2f\n", "download+verify / curl alone, full speed", og.seconds / cg.seconds);
  std::printf("%-48s %7.2f\n", "download+verify / (curl + sha256sum)", og.seconds / cs.seconds);
  ratio("cpu: download+verify / (curl + openssl sha256)", og.cpu / (cg.cpu + hashCpu), 1.05);
  for (size_t r = 0; r < rates.size(); ++r) {
    ratio("at " + std::to_string(rates[r]) + " MB/s: download+verify / curl alone",
          median(pacedOurs[r]).seconds / median(pacedCurl[r]).seconds, 1.02);
  }
  ratio("unpack / tar -xzf", ou.seconds / tu.seconds, 0.30);
  ratio("install / (curl + sha256sum + tar -xzf)", (og.seconds + ou.seconds) / (cs.seconds + tu.seconds), 0.35);
  double peak = std::max(og.peakMB, ou.peakMB);
  for (const auto& v : pacedOurs) peak = std::max(peak, median(v).peakMB);
  ratio("peak MB, ours (download or unpack)", peak, 32, true);
  std::printf("%-48s %7.2f s (one uninterrupted: %.2f s)\n", "interrupted twice: 3 attempts, full speed",
              medianOf(resumedSeconds), og.seconds);
  ratio("interrupted twice: bytes sent / package", *std::max_element(resumedBytes.begin(), resumedBytes.end()), 1.1);
  std::printf("%-48s %s\n", "inflater", pq::GzipReader::engine());
  listingBench();
  if (!release.empty()) {
    const Sample rg = median(relGet), ru = median(relUnpack);
    const std::string engineFile = work / "release-engine";
    measure({release, "--engine"}, {}, engineFile);
    std::string engine;
    if (FILE* f = std::fopen(engineFile.c_str(), "r")) {
      char line[128] = {};
      if (std::fgets(line, sizeof line, f) != nullptr) engine = line;
      std::fclose(f);
    }
    while (!engine.empty() && engine.back() == '\n') engine.pop_back();
    std::printf("\nthe release build's install path: %s (inflater %s)\n", release.c_str(), engine.c_str());
    std::printf("%-40s %9s %9s %9s\n", "", "seconds", "cpu s", "peak MB");
    row("download + verify (this build)", og);
    row("download + verify (release build)", rg);
    row("unpack (this build)", ou);
    row("unpack (release build)", ru);
    ratio("install, release build / this build", (rg.seconds + ru.seconds) / (og.seconds + ou.seconds), 1.05);
    std::printf("%-48s %7.2f\n", "cpu: install, release build / this build", (rg.cpu + ru.cpu) / (og.cpu + ou.cpu));
    ratio("peak MB, release build (download or unpack)", std::max(rg.peakMB, ru.peakMB), 32, true);
  }
  return 0;
}
