// The writer's file primitives: they never follow a link, never block on a
// FIFO and never leave a temporary file behind.
#include "configwriter/files.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>

#include "configwriter/messages.h"
#include "support/temp_dir.h"

namespace pq::configwriter {
namespace {

using pqtest::TempDir;

bool hasTempFiles(const std::string& dir) {
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".pinelark-write-")) return true;
  }
  return false;
}

TEST(Atomic, WritesMode0600WhateverTheUmask) {
  TempDir dir;
  const std::string path = dir / "config.toml";
  for (mode_t mask : {mode_t(0), mode_t(077), mode_t(0277)}) {
    SCOPED_TRACE(mask);
    mode_t old = ::umask(mask);
    auto ok = atomic(path, "a = 1\n");
    ::umask(old);
    ASSERT_TRUE(ok.has_value()) << ok.error().text();
    EXPECT_EQ(pqtest::readFile(path), "a = 1\n");
    EXPECT_EQ(pqtest::fileMode(path), 0600);
    EXPECT_FALSE(hasTempFiles(dir.path()));
  }
  pqtest::writeFile(path, "old", 0644);
  ASSERT_TRUE(atomic(path, "").has_value());
  EXPECT_EQ(pqtest::readFile(path), "");
  EXPECT_EQ(pqtest::fileMode(path), 0600);
}

TEST(Atomic, RefusesLinksAndSpecialFiles) {
  TempDir dir;
  pqtest::writeFile(dir / "target", "theirs", 0644);
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
  ASSERT_EQ(::mkdir((dir / "dir").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", (dir / "sock").c_str());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  for (const char* name : {"link", "dangling", "dir", "fifo", "sock"}) {
    SCOPED_TRACE(name);
    auto r = atomic(dir / name, "new");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), kMsgNotRegular);
    EXPECT_EQ(regular(dir / name).error().text(), kMsgNotRegular);
  }
  ::close(s);
  EXPECT_EQ(pqtest::readFile(dir / "target"), "theirs");
  EXPECT_EQ(std::filesystem::read_symlink(dir / "link"), dir / "target");
  EXPECT_FALSE(pqtest::exists(dir / "nowhere"));
  EXPECT_FALSE(hasTempFiles(dir.path()));

  EXPECT_TRUE(regular(dir / "missing").has_value());
  EXPECT_TRUE(regular(dir / "target").has_value());
  auto blocked = regular(dir / "target/below");  // ENOTDIR: not "missing"
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().text(), kMsgCheckTarget);
}

TEST(Atomic, FailsWithoutADirectoryAndLeavesNothing) {
  TempDir dir;
  EXPECT_FALSE(atomic(dir / "absent/config.toml", "x").has_value());
  EXPECT_FALSE(pqtest::exists(dir / "absent"));
}

TEST(ReadBytes, TellsAbsenceFromEmptiness) {
  TempDir dir;
  auto missing = readBytes(dir / "f");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
  pqtest::writeFile(dir / "f", "");
  auto empty = readBytes(dir / "f");
  ASSERT_TRUE(empty.has_value());
  ASSERT_TRUE(empty->has_value());
  EXPECT_EQ(**empty, "");
}

}  // namespace
}  // namespace pq::configwriter
