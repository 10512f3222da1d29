#include "runtime/unpack.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>

#include "support/temp_dir.h"
#include "tools/tar_writer.h"

namespace pq {
namespace {

using pqtest::gzipBytes;
using pqtest::tarEnd;
using pqtest::tarEntry;
using pqtest::tarHeader;
using pqtest::TarHeader;

constexpr const char* kBadPath = "安装包路径无效";
constexpr const char* kTooBig = "解压大小超出允许范围";
constexpr const char* kSpecial = "安装包含不支持的链接或特殊文件";

std::string header(TarHeader h) { return tarHeader(h); }

// Every path below `root` that is not inside `root/stage`, apart from the
// archive itself: extraction must never write anything there.
std::vector<std::string> strayPaths(const std::string& root) {
  std::vector<std::string> stray;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    const std::string p = e.path().string();
    if (p == root + "/pkg.tar.gz" || p == root + "/stage" || p.starts_with(root + "/stage/")) continue;
    stray.push_back(p);
  }
  return stray;
}

class UnpackTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::mkdir(stage().c_str(), 0700), 0); }
  std::string stage() const { return dir_ / "stage"; }
  std::string archive() const { return dir_ / "pkg.tar.gz"; }

  Status run(const std::string& tar, UnpackLimits limits = {}) { return runRaw(gzipBytes(tar), limits); }
  Status runRaw(const std::string& gz, UnpackLimits limits = {}) {
    pqtest::writeBytes(archive(), gz);
    Status st = unpack(archive(), stage(), limits);
    EXPECT_TRUE(strayPaths(dir_.path()).empty());
    return st;
  }

  pqtest::TempDir dir_;
};

struct Case {
  const char* name;
  std::string tar;
  const char* error;  // exact text; nullptr for success
  UnpackLimits limits = {};
};

TEST_F(UnpackTest, RefusesHostileEntries) {
  const std::string quill = "#!/bin/sh\n";
  const Case cases[] = {
      {"parent element", tarEntry("../evil", "x"), kBadPath},
      {"climbs out after cleaning", tarEntry("bin/../../evil", "x"), kBadPath},
      {"more parents than folders", tarEntry("a/b/../../../evil", "x"), kBadPath},
      {"absolute", tarEntry("/tmp/evil", "x"), kBadPath},
      {"backslash", tarEntry("bin\\quill", "x"), kBadPath},
      {"backslash in a climbed-out element", tarEntry("bin/a\\b/../quill", "x"), kBadPath},
      {"colon", tarEntry("bin/c:quill", "x"), kBadPath},
      {"drive letter", tarEntry("C:/evil", "x"), kBadPath},
      {"parent directory entry", header({.Name = "../", .Type = '5'}) + tarEnd(), kBadPath},
      {"symlink inside", header({.Name = "bin/link", .Type = '2', .Linkname = "quill"}) + tarEnd(), kSpecial},
      {"symlink with a bad name", header({.Name = "../link", .Type = '2', .Linkname = "x"}) + tarEnd(), kBadPath},
      {"hard link", header({.Name = "bin/hard", .Type = '1', .Linkname = "bin/quill"}) + tarEnd(), kSpecial},
      {"character device", header({.Name = "dev", .Type = '3'}) + tarEnd(), kSpecial},
      {"block device", header({.Name = "dev", .Type = '4'}) + tarEnd(), kSpecial},
      {"fifo", header({.Name = "fifo", .Type = '6'}) + tarEnd(), kSpecial},
      {"contiguous file", tarEntry("file", "x", 0644, '7'), kSpecial},
      {"gnu sparse", tarEntry("file", "x", 0644, 'S'), kSpecial},
      {"declared 600 MiB + 1", header({.Name = "big", .Size = 629145601}), kTooBig},
      {"declared 600 MiB + 1 in base-256", header({.Name = "big", .Size = 629145601, .Base256 = true}), kTooBig},
      // Exactly the default limit passes the size check: the copy then finds
      // the archive ends early, without 600 MiB having to be written.
      {"declared exactly 600 MiB", header({.Name = "big", .Size = 629145600}), "unexpected EOF"},
      {"negative size", header({.Name = "neg", .Size = -1, .Base256 = true}), kTooBig},
      {"pax path climbing out", pqtest::paxEntry({{"path", "../evil"}}) + tarEntry("ok", "x"), kBadPath},
      {"pax size over the limit", pqtest::paxEntry({{"size", "629145601"}}) + header({.Name = "big"}), kTooBig},
      {"gnu long name climbing out", pqtest::gnuLongEntry("x/../../evil") + tarEntry("ok", "x"), kBadPath},
      {"ustar prefix climbing out", header({.Name = "evil", .Size = 1, .Prefix = ".."}) + "x" + pqtest::tarPadding(1),
       kBadPath},
      {"file exactly at the file limit", tarEntry("f", std::string(100, 'a')), nullptr, {.MaxFile = 100}},
      {"file one byte over the file limit", tarEntry("f", std::string(101, 'a')), kTooBig, {.MaxFile = 100}},
      {"total exactly at the limit",
       tarEntry("a", std::string(100, 'a')) + tarEntry("b", std::string(50, 'b')),
       nullptr,
       {.MaxFile = 100, .MaxTotal = 150}},
      {"total one byte over the limit",
       tarEntry("a", std::string(100, 'a')) + tarEntry("b", std::string(51, 'b')),
       kTooBig,
       {.MaxFile = 100, .MaxTotal = 150}},
      {"directories do not count towards the total",
       header({.Name = "d", .Type = '5', .Size = 4096}) + tarEntry("a", std::string(150, 'a')),
       nullptr,
       {.MaxFile = 200, .MaxTotal = 150}},
      {"name check before the type check", header({.Name = "/dev/x", .Type = '3'}), kBadPath},
      {"shell script alongside", tarEntry("bin/quill", quill, 0755), nullptr},
  };
  // The entry and the rule it broke, kept for the diagnostic mode.
  const std::map<std::string, std::string> details = {
      {"parent element", "条目 ../evil：路径跳出安装目录"},
      {"climbs out after cleaning", "条目 bin/../../evil：路径跳出安装目录"},
      {"absolute", "条目 /tmp/evil：绝对路径"},
      {"backslash", "条目 bin\\quill：名称含反斜杠"},
      {"colon", "条目 bin/c:quill：名称含冒号"},
      {"symlink inside", "条目 bin/link：符号链接（类型 '2'），只允许普通文件和目录"},
      {"hard link", "条目 bin/hard：硬链接（类型 '1'）"},
      {"character device", "条目 dev：字符设备（类型 '3'）"},
      {"block device", "条目 dev：块设备（类型 '4'）"},
      {"fifo", "条目 fifo：命名管道（类型 '6'）"},
      {"contiguous file", "条目 file：连续文件（类型 '7'）"},
      {"gnu sparse", "条目 file：稀疏文件（类型 'S'）"},
      {"declared 600 MiB + 1", "条目 big：声明 629145601 字节，超过单个文件上限 629145600 字节"},
      {"negative size", "条目 neg：声明的大小为负数"},
      {"pax path climbing out", "条目 ../evil：路径跳出安装目录"},
      {"gnu long name climbing out", "条目 x/../../evil：路径跳出安装目录"},
      {"ustar prefix climbing out", "条目 ../evil：路径跳出安装目录"},
      {"total one byte over the limit", "条目 b：累计 151 字节，超过总上限 150 字节"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pqtest::removeTree(stage());
    ASSERT_EQ(::mkdir(stage().c_str(), 0700), 0);
    Status st = run(c.tar + tarEnd(), c.limits);
    if (c.error == nullptr) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.error);
      if (auto d = details.find(c.name); d != details.end()) {
        EXPECT_NE(st.error().detail().find(d->second), std::string::npos) << st.error().detail();
      }
    }
  }
}

TEST_F(UnpackTest, RefusesOversizedFileBeforeWritingIt) {
  // The header alone declares the size; nothing of the file may appear.
  Status st = run(header({.Name = "bin/big", .Size = 629145601}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), kTooBig);
  EXPECT_FALSE(pqtest::exists(stage() + "/bin"));
}

TEST_F(UnpackTest, CleansNamesAndReadsEveryHeaderForm) {
  const std::string longDir = std::string(120, 'd');
  const std::string tar =
      tarEntry("./bin/quill", "Q", 0755) + tarEntry("lib//x/../y", "Y") + header({.Name = "etc/", .Type = '5'}) +
      header({.Name = "conf", .Size = 1, .Prefix = "etc"}) + "C" + pqtest::tarPadding(1) +
      pqtest::paxEntry({{"path", longDir + "/pax"}, {"mtime", "1.5"}}) + tarEntry("short", "P") +
      pqtest::gnuLongEntry(longDir + "/gnu") + tarEntry("ignored", "G") + pqtest::paxEntry({{"comment", "x"}}, 'g') +
      pqtest::paxEntry({{"size", "3"}}) + header({.Name = "paxsize"}) + "abc" + pqtest::tarPadding(3) +
      header({.Name = "b256", .Size = 2, .Base256 = true}) + "bb" + pqtest::tarPadding(2) +
      header({.Name = "gnu-magic", .Size = 1, .Gnu = true}) + "g" + pqtest::tarPadding(1) +
      header({.Name = "oldstyle", .Type = '\0', .Size = 1}) + "o" + pqtest::tarPadding(1) + tarEnd();
  Status st = run(tar);
  ASSERT_TRUE(st) << st.error().text();
  const struct {
    std::string path, content;
  } want[] = {{"bin/quill", "Q"}, {"lib/y", "Y"}, {"etc/conf", "C"},  {longDir + "/pax", "P"}, {longDir + "/gnu", "G"},
              {"paxsize", "abc"}, {"b256", "bb"}, {"gnu-magic", "g"}, {"oldstyle", "o"}};
  for (const auto& w : want) {
    SCOPED_TRACE(w.path);
    EXPECT_EQ(pqtest::readFile(stage() + "/" + w.path), w.content);
  }
  EXPECT_FALSE(pqtest::exists(stage() + "/short"));
  EXPECT_FALSE(pqtest::exists(stage() + "/ignored"));
}

TEST_F(UnpackTest, GivesOwnerOnlyModes) {
  ::mode_t old = ::umask(0);
  Status st = run(tarEntry("x755", "a", 0755) + tarEntry("x644", "a", 0644) + tarEntry("x601", "a", 0601) +
                  tarEntry("x4777", "a", 04777) + header({.Name = "d", .Type = '5', .Mode = 0777}) + tarEnd());
  ::umask(old);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(pqtest::fileMode(stage() + "/x755"), 0700);
  EXPECT_EQ(pqtest::fileMode(stage() + "/x644"), 0600);
  EXPECT_EQ(pqtest::fileMode(stage() + "/x601"), 0700);
  EXPECT_EQ(pqtest::fileMode(stage() + "/x4777"), 0700);
  EXPECT_EQ(pqtest::fileMode(stage() + "/d"), 0700);
}

TEST_F(UnpackTest, SecondEntryOfTheSameNameFailsWithTheSystemError) {
  Status st = run(tarEntry("bin/quill", "one") + tarEntry("./bin//quill", "two") + tarEnd());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find(systemErrorText(EEXIST)), std::string::npos) << st.error().text();
  EXPECT_NE(st.error().detail().find(std::strerror(EEXIST)), std::string::npos) << st.error().detail();
  EXPECT_EQ(pqtest::readFile(stage() + "/bin/quill"), "one");
}

TEST_F(UnpackTest, FileWhereADirectoryIsNeededFails) {
  Status st = run(tarEntry("a", "x") + tarEntry("a/b", "y") + tarEnd());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find(systemErrorText(ENOTDIR)), std::string::npos) << st.error().text();
  EXPECT_NE(st.error().detail().find(std::strerror(ENOTDIR)), std::string::npos) << st.error().detail();
}

TEST_F(UnpackTest, EmptyArchivesSucceedAndWriteNothing) {
  for (const std::string& tar : {tarEnd(), std::string(), std::string(512, '\0')}) {
    ASSERT_TRUE(run(tar));
    EXPECT_TRUE(std::filesystem::is_empty(stage()));
  }
}

TEST_F(UnpackTest, BrokenStreamsFail) {
  const std::string good = tarEntry("bin/quill", std::string(5000, 'q')) + tarEnd();
  const std::string gz = gzipBytes(good);
  std::string badCrc = gz;
  badCrc[badCrc.size() - 8] ^= 0x01;
  std::string badSum = good;
  badSum[0] = 'B';
  std::string badPax = pqtest::paxEntry({{"path", "x"}});
  badPax.replace(512, 2, "99");  // record length beyond the data
  const struct {
    const char* name;
    std::string bytes;
    const char* error;
  } cases[] = {
      {"plain tar, not gzip", good, "gzip: incorrect header check"},
      {"empty file", "", "unexpected EOF"},
      {"truncated gzip", gz.substr(0, gz.size() / 2), "unexpected EOF"},
      {"gzip trailer cut off", gz.substr(0, gz.size() - 4), "unexpected EOF"},
      {"wrong CRC", badCrc, "gzip: incorrect data check"},
      {"garbage after the member", gz + "garbage!", "gzip: incorrect header check"},
      {"header checksum", gzipBytes(badSum), "tar: invalid header checksum"},
      {"file data cut short", gzipBytes(header({.Name = "f", .Size = 10}) + "abc"), "unexpected EOF"},
      {"junk after one zero block", gzipBytes(std::string(512, '\0') + tarEntry("f", "x")), "tar: invalid header"},
      {"malformed pax record", gzipBytes(badPax + tarEntry("f", "x") + tarEnd()), "tar: invalid pax record"},
      {"pax record without a following entry", gzipBytes(pqtest::paxEntry({{"path", "x"}})), "unexpected EOF"},
      {"octal field with junk", gzipBytes(tarHeader({.Name = "f"}).replace(124, 3, "9x9")),
       "tar: invalid header checksum"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pqtest::removeTree(stage());
    ASSERT_EQ(::mkdir(stage().c_str(), 0700), 0);
    Status st = runRaw(c.bytes);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.error);
  }
}

TEST_F(UnpackTest, ReadsConcatenatedMembers) {
  Status st = runRaw(gzipBytes(tarEntry("a", "1")) + gzipBytes(tarEntry("b", "2") + tarEnd()));
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(pqtest::readFile(stage() + "/a"), "1");
  EXPECT_EQ(pqtest::readFile(stage() + "/b"), "2");
}

TEST_F(UnpackTest, FullDiskIsTheSystemError) {
  // The file-size limit stands in for a full disk, set in a child so the
  // test program itself keeps writing normally. The second file must not
  // be started once the first failed.
  pqtest::writeBytes(archive(),
                     gzipBytes(tarEntry("big", std::string(600000, 'b')) + tarEntry("next", "n") + tarEnd()));
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{100000, 100000};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    Status st = unpack(archive(), stage());
    std::string text = st ? "ok" : st.error().text();
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(text, systemErrorText(EFBIG));
  EXPECT_FALSE(pqtest::exists(stage() + "/next"));
}

TEST_F(UnpackTest, RefusesAnArchiveThatIsALinkOrNotAFile) {
  pqtest::writeBytes(dir_ / "real.tar.gz", gzipBytes(tarEnd()));
  ASSERT_EQ(::symlink((dir_ / "real.tar.gz").c_str(), archive().c_str()), 0);
  EXPECT_FALSE(unpack(archive(), stage()));
  ASSERT_EQ(::unlink(archive().c_str()), 0);
  ASSERT_EQ(::mkfifo(archive().c_str(), 0600), 0);
  EXPECT_FALSE(unpack(archive(), stage()));  // must not block
}

}  // namespace
}  // namespace pq
