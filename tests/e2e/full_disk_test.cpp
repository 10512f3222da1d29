// The wizard's save on a disk that fills up, at every point where it can
// fill: nothing is left torn or half-copied, no temporary stays behind, the
// closing lines say truthfully what was saved, and the next run on a disk
// with room completes the save.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "base/text.h"
#include "e2e/user_machine.h"
#include "support/file_checks.h"

namespace {

using pqtest::kKey;
using pqtest::readFile;
using pqtest::UserMachine;
using Files = std::map<std::string, std::string>;

const std::string kSystemPath = "/usr/bin:/bin";

// Older versions the save keeps, and its lock: checked on their own.
bool keptCopyOrLock(const std::string& rel) {
  return rel.find(".bak-") != std::string::npos || rel.starts_with(".quill/pinelark-backups/") ||
         rel == ".quill/.pinelark-save.lock";
}

Files filesUnder(const std::string& home) {
  Files out;
  for (const std::string& rel : pqtest::listTree(home)) {
    struct stat st;
    if (::lstat((home + "/" + rel).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || keptCopyOrLock(rel)) continue;
    out[rel] = readFile(home + "/" + rel);
  }
  return out;
}

// Every name of a temporary of ours (a half-written file, a probe, a
// partial download), wherever it lies.
std::vector<std::string> temporaries(const std::string& home) {
  static const std::regex ours(
      R"((^|/)(\.write-[A-Za-z0-9]{6}|\.pinelark-write-[A-Za-z0-9]{6}|\.pinelark-check-[A-Za-z0-9]{6}|\.pinelark-run\.[A-Za-z0-9]{8}|\.install-\d+|quill-[^/]*\.partial)(/|$))");
  std::vector<std::string> out;
  for (const std::string& rel : pqtest::listTree(home)) {
    if (std::regex_search(rel, ours)) out.push_back(rel);
  }
  return out;
}

// The copies of older versions the run made, each under the name of the
// file it copies: ".bak-" copies beside their file, and the files of the
// run's backup directories.
Files copiesSince(const std::string& home, const std::set<std::string>& earlier) {
  static const std::regex bak(R"(\.bak-\d+$)");
  static const std::regex backupDir(R"(^\.quill/pinelark-backups/[^/]+/)");
  Files out;
  for (const std::string& rel : pqtest::listTree(home)) {
    if (earlier.contains(rel) || !keptCopyOrLock(rel) || rel == ".quill/.pinelark-save.lock") continue;
    struct stat st;
    if (::lstat((home + "/" + rel).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::string original = std::regex_replace(rel, bak, "");
    original = std::regex_replace(original, backupDir, ".quill/");
    out[rel + " → " + original] = readFile(home + "/" + rel);
  }
  return out;
}

// Where each run of writes to one file begins, from the log of the preloaded
// disk: "<bytes> <path>" per write. A budget between two of these points
// cuts the same write of the same file short, which the program cannot tell
// apart, so the run's first byte, one byte in and one byte short of its
// end stand for every failing size.
std::vector<long long> failingSizes(const std::string& log) {
  std::set<long long> points;
  long long total = 0;
  long long start = 0;
  std::string previous;
  for (const std::string& line : pq::split(log, '\n')) {
    if (line.empty()) continue;
    const size_t space = line.find(' ');
    const long long n = std::stoll(line.substr(0, space));
    std::string path = line.substr(space + 1);
    if (path != previous) {
      if (!previous.empty() && total > start) points.insert(total - 1);
      start = total;
      points.insert(total);
      points.insert(total + 1);
      previous = path;
    }
    total += n;
  }
  if (total > start) points.insert(total - 1);
  std::erase_if(points, [&](long long p) { return p >= total; });
  return {points.begin(), points.end()};
}

std::vector<std::string> parts(const std::string& list) {
  std::vector<std::string> out;
  size_t from = 0;
  for (size_t at; (at = list.find("、", from)) != std::string::npos; from = at + std::string("、").size())
    out.push_back(list.substr(from, at - from));
  out.push_back(list.substr(from));
  return out;
}

const char* const kMenuSkipped = "应用菜单无法写入，仍可使用 .sh 启动入口。";

// What each part named in the closing line stands for.
bool inPart(const std::string& part, const std::string& rel, bool menuSkipped) {
  const std::string root = ".config/PineLarkQuill/";
  if (part == "Quill 默认配置和线路配置") return rel.starts_with(".quill/") && rel.ends_with(".toml");
  if (part == "quill 命令和终端 PATH") {
    return rel == ".local/bin/quill" || rel == root + "cli-command.json" || rel == ".bashrc" || rel == ".profile" ||
           rel == ".zshrc" || rel == ".zprofile" || rel == ".config/fish/conf.d/pinelark-quill.fish";
  }
  const std::string suffix = " 线路的启动配置和启动入口";
  if (!part.ends_with(suffix)) {
    ADD_FAILURE() << "an unknown part: " << part;
    return false;
  }
  const std::string profile = part.substr(0, part.size() - suffix.size());
  const std::string label = profile == "pinelark" ? "启动 Quill" : "启动 Quill（备用线路）";
  return rel == root + "profiles/" + profile + ".json" || rel == root + "launchers/" + label + ".sh" ||
         (!menuSkipped && rel == ".local/share/applications/" + profile + "-quill.desktop");
}

// The sizes are shared out among this many test cases, which run side by
// side: under a sanitizer a start of the program costs a second or two.
constexpr int kShards = 4;

class FullDisk : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { m_.installQuillOutsideHome(); }

  using Run = std::function<pqtest::RunResult(std::optional<long long> free, const std::string& log)>;

  pqtest::RunResult program(const std::vector<std::string>& argv, const std::string& input,
                            std::optional<long long> free, const std::string& log = "") {
    auto env = m_.env(m_.tools() + "/bin:" + kSystemPath);
    env.push_back("PINELARK_QUILL_ROOT=" + m_.root());
    env.push_back("LD_PRELOAD=" PQ_FULL_DISK);
    env.push_back("PQ_DISK_PROGRAM=" + std::filesystem::path(PQ_TEST_BINARY).filename().string());
    env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
    if (free) env.push_back("PQ_DISK_FREE=" + std::to_string(*free));
    if (!log.empty()) env.push_back("PQ_DISK_LOG=" + log);
    return pqtest::runProgram(argv, {.env = env, .input = input, .cwd = m_.home()});
  }
  pqtest::RunResult wizard(const std::string& answers, std::optional<long long> free, const std::string& log = "") {
    return program({PQ_TEST_BINARY}, answers, free, log);
  }

  static void copyTree(const std::string& from, const std::string& to) {
    ASSERT_EQ(::system(("rm -rf '" + to + "' && cp -a '" + from + "' '" + to + "'").c_str()), 0);
  }
  void keep() { copyTree(home(), pristine()); }
  void restore() { copyTree(pristine(), home()); }

  // Runs the save once on a disk with room, to learn its outcome and where
  // its writes fall, then once for each of this case's share of the failing
  // sizes, from the same start.
  // `completed` tells a run that did all it had to.
  void everyFailingSize(const Run& run, const std::function<bool(const pqtest::RunResult&)>& completed) {
    keep();
    const Files before = filesUnder(home());
    const std::vector<std::string> listed = pqtest::listTree(home());
    const std::set<std::string> earlier(listed.begin(), listed.end());
    const std::string log = pristine() + ".log";
    auto whole = run(std::nullopt, log);
    ASSERT_TRUE(completed(whole)) << whole.out << whole.err;
    const Files after = filesUnder(home());
    const std::vector<long long> sizes = failingSizes(readFile(log));
    ASSERT_GT(sizes.size(), 5u);

    for (size_t i = static_cast<size_t>(GetParam()); i < sizes.size(); i += kShards) {
      const long long size = sizes[i];
      SCOPED_TRACE("disk full after " + std::to_string(size) + " bytes");
      restore();
      auto r = run(size, "");
      const std::string text = r.out + r.err;
      const bool menuSkipped = text.find(kMenuSkipped) != std::string::npos;
      const bool done = completed(r);
      // Only the menu entry is optional, and the run then says so.
      if (done) {
        EXPECT_TRUE(menuSkipped) << text;
      }
      EXPECT_EQ(temporaries(home()), std::vector<std::string>{});

      // Every file holds its old version or the new one, never a part.
      const Files now = filesUnder(home());
      for (const auto& [rel, content] : before) EXPECT_TRUE(now.contains(rel)) << "lost: " << rel;
      for (const auto& [rel, content] : now) {
        const bool old = before.contains(rel) && before.at(rel) == content;
        const bool fresh = after.contains(rel) && after.at(rel) == content;
        EXPECT_TRUE(old || fresh) << "torn or unknown: " << rel << "\n" << content;
      }
      // A copy of an older version is that version, whole.
      for (const auto& [names, content] : copiesSince(home(), earlier)) {
        const std::string original = names.substr(names.find(" → ") + std::string(" → ").size());
        EXPECT_TRUE(before.contains(original) && before.at(original) == content) << "copy " << names;
      }

      // The closing line names exactly what holds its new version.
      const size_t said = text.find("\n已保存：");
      const size_t end = text.find("。其余部分未完成，再次运行配置向导即可补全。");
      if (!done && said != std::string::npos) {
        ASSERT_NE(end, std::string::npos) << text;
        const size_t from = said + std::string("\n已保存：").size();
        for (const std::string& part : parts(text.substr(from, end - from))) {
          for (const auto& [rel, content] : after) {
            if (inPart(part, rel, menuSkipped)) {
              EXPECT_TRUE(now.contains(rel) && now.at(rel) == content) << part << " said saved, but not " << rel;
            }
          }
        }
      } else if (!done) {
        // Nothing of the configuration is written; the program copy that
        // launchers use may be.
        for (const auto& [rel, content] : before)
          EXPECT_EQ(now.at(rel), content) << "changed though nothing is said saved: " << rel;
        for (const auto& [rel, content] : now) {
          if (!before.contains(rel)) {
            EXPECT_TRUE(rel.starts_with(".config/PineLarkQuill/programs/")) << rel;
          }
        }
      }

      auto again = run(std::nullopt, "");
      ASSERT_TRUE(completed(again)) << again.out << again.err;
      EXPECT_EQ(filesUnder(home()), after);
      EXPECT_EQ(temporaries(home()), std::vector<std::string>{});
      if (HasFailure()) return;
    }
  }

  std::string home() const { return m_.home(); }
  std::string pristine() const { return m_.home() + ".before"; }

  UserMachine m_;
};

const std::string kPrimary = std::string("1\n1\n1\n") + kKey + "\n\n2\n";

bool exitedZero(const pqtest::RunResult& r) { return r.status == 0; }

// A first save, beside the user's own start-up file and Quill settings.
TEST_P(FullDisk, TheFirstSaveAtEveryFailingSize) {
  pqtest::writeFile(home() + "/.bashrc", "alias ll='ls -l'\n", 0600);
  ASSERT_EQ(::mkdir((home() + "/.quill").c_str(), 0700), 0);
  pqtest::writeFile(home() + "/.quill/config.toml", "approval_policy = \"never\"\n", 0600);
  everyFailingSize([&](auto free, const std::string& log) { return wizard(kPrimary, free, log); }, exitedZero);
}

// A save over an earlier one that chose the other line and model: every
// file is replaced, with copies of its older version.
TEST_P(FullDisk, ASaveOverAnEarlierOneAtEveryFailingSize) {
  pqtest::writeFile(home() + "/.bashrc", "alias ll='ls -l'\n", 0600);
  auto first = wizard(std::string("1\n1\n2\n") + kKey + "\n2\n2\n", std::nullopt);
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  everyFailingSize([&](auto free, const std::string& log) { return wizard(kPrimary, free, log); }, exitedZero);
}

// A launch of the other line switches Quill's default to it: the switch is
// whole or not made. Without a terminal the launch then stops, saying the
// switch is saved.
TEST_P(FullDisk, ALineSwitchAtEveryFailingSize) {
  auto first = wizard(kPrimary, std::nullopt);
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  everyFailingSize(
      [&](auto free, const std::string& log) {
        return program({"/usr/bin/setsid", "-w", PQ_TEST_BINARY, "launch", "pinelark-backup"}, "", free, log);
      },
      [](const pqtest::RunResult& r) {
        return r.err == "未完成：配置已保存，但当前没有可用的交互终端。请在终端窗口中重新运行启动入口\n";
      });
}

INSTANTIATE_TEST_SUITE_P(Share, FullDisk, ::testing::Range(0, kShards));

}  // namespace
