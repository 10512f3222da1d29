#include "runtime/install.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>

#include "base/build_info.h"
#include "base/fd.h"
#include "base/text.h"
#include "fs/files.h"
#include "runtime/manifest.h"
#include "support/fake_quill.h"
#include "support/file_checks.h"
#include "support/loopback_site.h"
#include "support/pattern.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "tools/tar_writer.h"
#include "ui/ui.h"

namespace pq {
namespace {

using namespace std::chrono_literals;
using pqtest::countOf;
using pqtest::listDir;
using pqtest::Request;
using pqtest::Response;

constexpr const char* kRetry2 = "下载未完成，正在自动重试（2/3）……";
constexpr const char* kRetry3 = "下载未完成，正在自动重试（3/3）……";

// A home directory, a console fed with scripted answers and the mirror
// serving the fake package.
class InstallTest : public ::testing::Test {
 protected:
  InstallTest()
      : package_(pqtest::readFile(PQ_FAKE_PACKAGE)),
        site_([this](const Request& r) { return handle(r); }),
        env_(site_.useInProcess()) {
    auto a = assetFor(std::string(build::targetOS()) + "-" + std::string(build::targetArch()));
    EXPECT_TRUE(a);
    if (a) asset_ = *a;
    options_.Pause = 10ms;
    options_.ProbeLimit = 5s;
    options_.Download.Tick = 50ms;
    options_.Download.Stall = 500ms;
  }

  Response handle(const Request&) {
    const int n = requests_++;
    if (n < failFirst_) return Response{.status = 500};
    return Response{.body = package_};
  }

  // Runs the installation with the given answers on standard input.
  Result<std::string> install(const std::string& answers) {
    pqtest::writeFile(home_ / "answers", answers);
    Fd in(::open((home_ / "answers").c_str(), O_RDONLY | O_CLOEXEC));
    Fd out(::open((home_ / "console").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    UI ui(in.get(), out.get(), false);
    App app{.Home = home_.path(),
            .Root = root(),
            .QuillHome = home_ / ".quill",
            .Workspace = home_.path(),
            .OS = pq::OS(build::targetOS()),
            .Arch = std::string(build::targetArch()),
            .UI = ui};
    return installRuntime(app, asset_, options_);
  }

  std::string root() const { return home_ / ".local/share/PineLarkQuill"; }
  std::string downloads() const { return root() + "/downloads"; }
  std::string runtimes() const { return root() + "/runtimes"; }
  std::string console() const { return pqtest::readFile(home_ / "console"); }
  std::string versioned() const { return runtimes() + "/0.157.0-" + asset_.SHA256.substr(0, 12); }

  std::string package_;
  std::atomic<int> requests_{0};
  int failFirst_ = 0;
  pqtest::LoopbackSite site_;
  pqtest::ScopedEnv env_;
  pqtest::TempDir home_;
  Asset asset_;
  InstallOptions options_;
};

TEST_F(InstallTest, InstallsThenReusesThePackageForATimeStampedSecondCopy) {
  auto first = install("\n");
  ASSERT_TRUE(first) << first.error().text() << "\n" << console();
  EXPECT_EQ(*first, versioned() + "/bin/quill");
  EXPECT_EQ(pqtest::fileMode(*first), 0700);
  EXPECT_EQ(requests_.load(), 1);
  EXPECT_EQ(listDir(downloads()), std::vector<std::string>{asset_.Name});
  EXPECT_EQ(pqtest::fileDigest(downloads() + "/" + asset_.Name), pqtest::digestOf(package_));
  EXPECT_EQ(pqtest::fileMode(downloads()), 0700);
  EXPECT_EQ(pqtest::fileMode(runtimes()), 0700);
  const std::string text = console();
  EXPECT_TRUE(text.starts_with("未找到兼容的 Quill。将从主站当场下载 0 MB 完整 CLI 包，无需先装 Node.js。\n"));
  EXPECT_NE(text.find("下载完成，完整性检查通过。\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("Quill 安装完成并通过运行检查。\n"));

  const auto firstTree = listDir(versioned() + "/bin");
  auto second = install("\n");
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(requests_.load(), 1) << "the verified package must be reused";
  EXPECT_EQ(countOf(console(), "发现完整且校验通过的安装包，直接复用。\n"), 1u);
  EXPECT_TRUE(pqtest::fullMatch(*second, pqtest::replaceAll(versioned(), "[.]", "\\.") + "-[0-9]{14}/bin/quill"))
      << *second;
  EXPECT_EQ(listDir(versioned() + "/bin"), firstTree);
  auto names = listDir(runtimes());
  EXPECT_EQ(names.size(), 2u);
  for (const auto& n : names) EXPECT_FALSE(n.starts_with(".install-")) << n;
}

TEST_F(InstallTest, WrongCachedPackageIsDownloadedAgain) {
  ASSERT_TRUE(privateDir(downloads()));
  pqtest::writeFile(downloads() + "/" + asset_.Name, package_.substr(0, package_.size() / 2), 0600);
  auto r = install("\n");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(requests_.load(), 1);
  EXPECT_EQ(pqtest::fileDigest(downloads() + "/" + asset_.Name), pqtest::digestOf(package_));
  EXPECT_EQ(countOf(console(), "直接复用"), 0u);
}

TEST_F(InstallTest, ThreeFailedAttemptsThenTheRetryQuestion) {
  failFirst_ = 4;  // one whole round, then one more failure before success
  auto r = install("\n1\n");
  ASSERT_TRUE(r) << r.error().text() << "\n" << console();
  EXPECT_EQ(requests_.load(), 5);
  const std::string text = console();
  EXPECT_EQ(countOf(text, kRetry2), 2u);
  EXPECT_EQ(countOf(text, kRetry3), 1u);
  EXPECT_EQ(countOf(text, "下载服务返回 HTTP 500。尚未保存 API 配置。\n"), 1u);
  EXPECT_EQ(countOf(text, "1) 重试（回车）  0) 取消："), 1u);
  // The retry notices come after the first two attempts, the message and
  // question after the third.
  EXPECT_LT(text.find(kRetry3), text.find("下载服务返回 HTTP 500。尚未保存 API 配置。"));
  EXPECT_EQ(listDir(downloads()), std::vector<std::string>{asset_.Name});
}

TEST_F(InstallTest, CancelAtTheRetryQuestionLeavesNoDownload) {
  failFirst_ = 100;
  auto r = install("\n0\n");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errCancelled()));
  EXPECT_EQ(requests_.load(), 3);
  EXPECT_TRUE(listDir(downloads()).empty());
  EXPECT_FALSE(pqtest::exists(runtimes()));
}

TEST_F(InstallTest, CancelAtConsentCreatesNothing) {
  auto r = install("0\n");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errCancelled()));
  EXPECT_FALSE(pqtest::exists(root()));
  EXPECT_EQ(requests_.load(), 0);
}

TEST_F(InstallTest, FailedUnpackOrProbeKeepsThePackageAndNoStaging) {
  const struct {
    const char* name;
    std::string tar;
    const char* error;
  } cases[] = {
      {"probe fails", pqtest::tarEntry("bin/quill", "#!/bin/sh\nexit 1\n", 0755) + pqtest::tarEnd(),
       "Quill 未通过运行检查。请检查系统版本、架构或系统的应用安全提示；不会写入 API 配置"},
      {"no quill at all", pqtest::tarEntry("README", "x") + pqtest::tarEnd(),
       "Quill 未通过运行检查。请检查系统版本、架构或系统的应用安全提示；不会写入 API 配置"},
      {"link in the package",
       pqtest::tarEntry("bin/real", "x", 0755) +
           pqtest::tarHeader({.Name = "bin/quill", .Type = '2', .Linkname = "real"}) + pqtest::tarEnd(),
       "无法解压完整安装包，请检查磁盘空间"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string gz = pqtest::gzipBytes(c.tar);
    pqtest::TempDir scratch;
    pqtest::writeFile(scratch / "p", gz);
    asset_.Name = "bad-package.tar.gz";
    asset_.Size = static_cast<int64_t>(gz.size());
    asset_.SHA256 = fileHash(scratch / "p").value();
    ASSERT_TRUE(privateDir(downloads()));
    pqtest::writeFile(downloads() + "/" + asset_.Name, gz, 0600);
    auto r = install("\n");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
    if (std::string_view(c.name) == "link in the package") {
      EXPECT_NE(r.error().detail().find("条目 bin/quill：符号链接"), std::string::npos) << r.error().detail();
    }
    EXPECT_TRUE(listDir(runtimes()).empty());
    EXPECT_EQ(pqtest::fileDigest(downloads() + "/" + asset_.Name), pqtest::digestOf(gz));
  }
  EXPECT_EQ(requests_.load(), 0);
}

TEST_F(InstallTest, KilledUnpackIsNeverAdoptedAndTheNextInstallSweepsIt) {
  // Quill comes first and is whole; the run dies at the big file after it,
  // as a kill or a full disk mid-unpack would leave it.
  const std::string gz = pqtest::gzipBytes(pqtest::tarEntry("bin/quill", pqtest::kCompatibleQuill, 0755) +
                                           pqtest::tarEntry("lib/big", std::string(400000, 'b')) + pqtest::tarEnd());
  pqtest::TempDir scratch;
  pqtest::writeFile(scratch / "p", gz);
  asset_.Name = "big-package.tar.gz";
  asset_.Size = static_cast<int64_t>(gz.size());
  asset_.SHA256 = fileHash(scratch / "p").value();
  ASSERT_TRUE(privateDir(downloads()));
  pqtest::writeFile(downloads() + "/" + asset_.Name, gz, 0600);

  int status = pqtest::inChild([&] {
    ::signal(SIGXFSZ, SIG_DFL);
    rlimit lim{100000, 100000};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    (void)install("\n");
    return 0;
  });
  ASSERT_EQ(status, 128 + SIGXFSZ);
  auto names = listDir(runtimes());
  ASSERT_EQ(names.size(), 1u);
  ASSERT_TRUE(names[0].starts_with(".install-")) << names[0];

  UI ui(-1, -1, false);
  App app{.Home = home_.path(), .Root = root(), .QuillHome = home_ / ".quill", .UI = ui};
  pqtest::ScopedEnv path;
  path.set("PATH", home_ / "nothing");
  EXPECT_EQ(findQuill(app, 5s), "");

  auto r = install("\n");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(listDir(runtimes()), std::vector<std::string>{versioned().substr(runtimes().size() + 1)});
}

TEST_F(InstallTest, StaleDownloadsGoButHeldAndForeignNamesStay) {
  ASSERT_TRUE(privateDir(downloads()));
  const std::vector<std::string> stale = {"quill-123.tar.gz.partial", "quill-456.tar.gz"};
  const std::vector<std::string> kept = {"quill-789.tar.gz.partial", "quill-x1.tar.gz.partial", "notes.txt"};
  for (const auto& n : stale) pqtest::writeFile(downloads() + "/" + n, "part", 0600);
  for (const auto& n : kept) pqtest::writeFile(downloads() + "/" + n, "part", 0600);
  ASSERT_EQ(::symlink((home_ / "elsewhere").c_str(), (downloads() + "/quill-1.tar.gz").c_str()), 0);
  // A download still running in another process holds its partial file.
  Fd held(::open((downloads() + "/quill-789.tar.gz.partial").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  ASSERT_TRUE(privateDir(runtimes()));
  ASSERT_TRUE(makeDirs(runtimes() + "/.install-55/bin"));
  pqtest::writeFile(runtimes() + "/.install-55/bin/quill", "#!/bin/sh\n", 0700);

  auto r = install("\n");
  ASSERT_TRUE(r) << r.error().text();
  std::vector<std::string> want = kept;
  want.push_back(asset_.Name);
  want.push_back("quill-1.tar.gz");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(listDir(downloads()), want);
  EXPECT_EQ(listDir(runtimes()), std::vector<std::string>{versioned().substr(runtimes().size() + 1)});
}

// A link that drops at 30 % and 60 % of the package: the automatic
// attempts go on where the last one stopped, and the install completes
// within its three attempts with the package sent about once.
TEST_F(InstallTest, ResumesAcrossTheAutomaticAttempts) {
  const uint64_t size = package_.size();
  std::atomic<int> answered{0};
  site_.server().setHandler([&](const Request& r) {
    Response resp = pqtest::rangedAnswer(r, size, "\"p1\"");
    resp.body = package_;
    const int n = answered++;
    if (n < 2) resp.closeAfter = size * (3 * (n + 1)) / 10 - resp.bodyFrom;
    return resp;
  });
  auto r = install("\n");
  ASSERT_TRUE(r) << r.error().text() << "\n" << console();
  EXPECT_EQ(answered.load(), 3);
  const std::string text = console();
  EXPECT_EQ(countOf(text, kRetry2), 1u);
  EXPECT_EQ(countOf(text, kRetry3), 1u);
  uint64_t sent = 0;
  for (uint64_t n : site_.server().bodyBytesSent()) sent += n;
  EXPECT_LE(sent, size * 11 / 10);
  EXPECT_EQ(listDir(downloads()), std::vector<std::string>{asset_.Name});
  EXPECT_EQ(pqtest::fileDigest(downloads() + "/" + asset_.Name), pqtest::digestOf(package_));
}

// Partial downloads are named by the release's digest: this release's is
// resumed while young, and goes when a week old; another release's goes
// unless a living run holds it.
TEST_F(InstallTest, PartialsOfOtherReleasesAndOldOnesAreSwept) {
  ASSERT_TRUE(privateDir(downloads()));
  const std::string mine = downloads() + "/quill-" + asset_.SHA256 + ".tar.gz.partial";
  const std::string other = downloads() + "/quill-" + std::string(64, 'a') + ".tar.gz.partial";
  const std::string held = downloads() + "/quill-" + std::string(64, 'b') + ".tar.gz.partial";
  const auto age = [](const std::string& path, int days) {
    const timespec when[2] = {{::time(nullptr) - days * 86400, 0}, {::time(nullptr) - days * 86400, 0}};
    return ::utimensat(AT_FDCWD, path.c_str(), when, AT_SYMLINK_NOFOLLOW) == 0;
  };
  const struct {
    const char* name;
    int days;               // the age of this release's partial
    uint64_t resumedFrom;   // 0: fetched whole
  } cases[] = {
      {"six days old: resumed", 6, 100},
      {"eight days old: swept", 8, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pqtest::writeFile(mine, package_.substr(0, 100), 0600);
    pqtest::writeFile(mine + ".validator", "\"p1\"", 0600);
    ASSERT_TRUE(age(mine, c.days) && age(mine + ".validator", c.days));
    pqtest::writeFile(other, "part", 0600);
    pqtest::writeFile(other + ".validator", "\"o1\"", 0600);
    pqtest::writeFile(held, "part", 0600);
    Fd lock(::open(held.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
    ::unlink((downloads() + "/" + asset_.Name).c_str());
    const size_t before = site_.server().requests().size();
    site_.server().setHandler([&](const Request& r) {
      Response resp = pqtest::rangedAnswer(r, package_.size(), "\"p1\"");
      resp.body = package_;
      return resp;
    });

    auto r = install("\n");
    ASSERT_TRUE(r) << r.error().text() << "\n" << console();
    const auto requests = site_.server().requests();
    ASSERT_EQ(requests.size() - before, 1u);
    EXPECT_EQ(requests.back().header("Range"), c.resumedFrom ? "bytes=" + std::to_string(c.resumedFrom) + "-" : "");
    EXPECT_EQ(site_.server().bodyBytesSent().back(), package_.size() - c.resumedFrom);
    EXPECT_EQ(pqtest::fileDigest(downloads() + "/" + asset_.Name), pqtest::digestOf(package_));
    std::vector<std::string> want = {asset_.Name, held.substr(downloads().size() + 1)};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(listDir(downloads()), want);
  }
}

// Another run downloading the same release holds its partial file: this
// run downloads under a name of its own and leaves the other's alone.
TEST_F(InstallTest, APartialAnotherRunHoldsIsLeftAlone) {
  ASSERT_TRUE(privateDir(downloads()));
  const std::string theirs = downloads() + "/quill-" + asset_.SHA256 + ".tar.gz.partial";
  pqtest::writeFile(theirs, package_.substr(0, 100), 0600);
  Fd lock(::open(theirs.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
  auto r = install("\n");
  ASSERT_TRUE(r) << r.error().text() << "\n" << console();
  EXPECT_EQ(requests_.load(), 1);
  EXPECT_TRUE(site_.server().requests().back().header("Range").empty());
  EXPECT_EQ(pqtest::readFile(theirs), package_.substr(0, 100));
  std::vector<std::string> want = {asset_.Name, theirs.substr(downloads().size() + 1)};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(listDir(downloads()), want);
}

// Whatever stands at the partial's name, the installation goes through:
// this user's unusable entry is removed (never what a link points to nor a
// folder's contents), anyone else's is left alone and the download takes a
// name of its own; either way the console names the file and why.
TEST_F(InstallTest, AnUnusablePartialIsNamedAndNeverBlocksTheInstall) {
  struct Case {
    const char* name;
    void (*make)(const std::string& partial, const std::string& dir);
    const char* why;
    bool removed;
  } cases[] = {
      {"link", [](const std::string& p, const std::string& d) {
         pqtest::writeFile(d + "/target", "mine", 0600);
         ASSERT_EQ(::symlink((d + "/target").c_str(), p.c_str()), 0);
       }, "它是链接", true},
      {"FIFO", [](const std::string& p, const std::string&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "它不是普通文件", true},
      {"empty folder", [](const std::string& p, const std::string&) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); },
       "它是文件夹", true},
      {"folder with something in it", [](const std::string& p, const std::string&) {
         ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
         pqtest::writeFile(p + "/note", "mine", 0600);
       }, "它是文件夹", false},
      {"hard link", [](const std::string& p, const std::string& d) {
         pqtest::writeFile(d + "/target", "mine", 0600);
         ASSERT_EQ(::link((d + "/target").c_str(), p.c_str()), 0);
       }, "它还有其他硬链接", true},
      {"another user's file", [](const std::string& p, const std::string&) {
         pqtest::writeFile(p, "theirs", 0600);
         ASSERT_EQ(::chown(p.c_str(), pqtest::otherUid(), pqtest::otherGid()), 0);
       }, "它属于其他用户", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pqtest::removeTree(root());
    pqtest::removeTree(home_ / "elsewhere");
    ASSERT_EQ(::truncate((home_ / "console").c_str(), 0) == 0 || errno == ENOENT, true);
    ASSERT_TRUE(privateDir(downloads()));
    ASSERT_EQ(::mkdir((home_ / "elsewhere").c_str(), 0700), 0);
    const std::string partial = downloads() + "/quill-" + asset_.SHA256 + ".tar.gz.partial";
    c.make(partial, home_ / "elsewhere");

    auto r = install("\n");
    ASSERT_TRUE(r) << r.error().text() << "\n" << console();
    EXPECT_EQ(pqtest::fileDigest(downloads() + "/" + asset_.Name), pqtest::digestOf(package_));
    const std::string text = console();
    EXPECT_NE(text.find(partial), std::string::npos) << text;
    EXPECT_NE(text.find("（" + std::string(c.why) + "）"), std::string::npos) << text;
    struct stat st;
    EXPECT_EQ(::lstat(partial.c_str(), &st) != 0, c.removed) << text;
    if (pqtest::exists(home_ / "elsewhere/target")) EXPECT_EQ(pqtest::readFile(home_ / "elsewhere/target"), "mine");
  }
}

TEST(InstallMessageTest, NamesTheSizeAndFailsFirstForAnUnknownPlatform) {
  pqtest::TempDir home;
  auto text = pqtest::readFile(std::string(PQ_SOURCE_DIR) + "/data/release-manifest.json");
  auto asset = assetFor("linux-amd64", text);
  ASSERT_TRUE(asset);
  pqtest::writeFile(home / "answers", "0\n");
  Fd in(::open((home / "answers").c_str(), O_RDONLY | O_CLOEXEC));
  Fd out(::open((home / "console").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  UI ui(in.get(), out.get(), false);
  App app{.Home = home.path(), .Root = home / "root", .OS = pq::OS("plan9"), .Arch = "amd64", .UI = ui};
  auto r = installRuntime(app);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "此配置包仅支持 x64 和 ARM64");
  EXPECT_EQ(pqtest::readFile(home / "console"), "");

  r = installRuntime(app, *asset, {});
  EXPECT_TRUE(!r && r.error().is(errCancelled()));
  EXPECT_TRUE(pqtest::readFile(home / "console")
                  .starts_with("未找到兼容的 Quill。将从主站当场下载 148 MB 完整 CLI 包，无需先装 Node.js。\n"));
  EXPECT_FALSE(pqtest::exists(home / "root"));
}

}  // namespace
}  // namespace pq
