// Step 3 in line mode, and the order of the model menu.
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/error.h"
#include "support/file_checks.h"
#include "ui/ui.h"

namespace {

using pqtest::countOf;

// Holds the menu's result together with everything the UI wrote, so that tests can check both.
struct Picked {
  pq::Result<std::string> id;
  std::string out;
};

// Runs `model` over piped input, as a session without a terminal.
Picked pick(const std::vector<std::string>& models, const std::string& input) {
  // All input is written and its write end closed first, so once the input is used up the UI reads
  // end of input.
  int in[2], out[2];
  EXPECT_EQ(::pipe(in), 0);
  EXPECT_EQ(::pipe(out), 0);
  (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  Picked p;
  {
    // The UI lives in its own block, so it is gone before out[1] closes and the read loop below
    // can reach end of file.
    pq::UI ui(in[0], out[1], false);
    p.id = ui.model(models);
  }
  ::close(out[1]);
  char buf[4096];
  // read returns 0 only after every write end of the output pipe is closed.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) p.out.append(buf, static_cast<size_t>(n));
  ::close(in[0]);
  ::close(out[0]);
  return p;
}

// Only gpt-5.5 and gpt-5.4 are preferred, so the menu shows just those two. The special and
// ordinary IDs remain reachable through manual entry.
const std::vector<std::string> kListing = {"dall-e-image-3", "gpt-5.4", "whisper-1", "zeta", "gpt-5.5", "alpha"};

TEST(ModelLine, ShowsPreferredModelsWithTheDefaultFirst) {
  auto p = pick(kListing, "\n");
  ASSERT_TRUE(p.id);
  EXPECT_EQ(*p.id, "gpt-5.5");
  EXPECT_EQ(p.out,
            "\n=== 第 3 步：选择模型 ===\n"
            "不确定选哪个：直接回车选择 gpt-5.5。\n"
            "这里只列出当前 Key 可见的模型。\n"
            "1) gpt-5.5（默认）\n"
            "2) gpt-5.4\n"
            "0) 手动填写其他可见模型（高级）  Q) 取消\n"
            "输入模型编号 [回车默认]：");
}

// Numbers such as "02" and "+2" are accepted, but "00", negative numbers, words and out-of-range
// numbers are refused and the list is shown again. "Q", "q" or end of input cancels. In manual
// entry, any listed ID is accepted even if it is not shown, an unlisted ID is refused, and an
// empty answer goes back to the menu.
TEST(ModelLine, AnswersPickOrRefuse) {
  struct Case {
    const char* name;
    std::string input;
    std::string id;  // empty: cancelled
    std::string message;
  } cases[] = {
      {"2", "2\n", "gpt-5.4", ""},
      {"leading zero", "02\n", "gpt-5.4", ""},
      {"plus sign", "+2\n", "gpt-5.4", ""},
      {"too large", "3\n1\n", "gpt-5.5", "编号不正确，请重新选择。"},
      {"zero zero", "00\n1\n", "gpt-5.5", "编号不正确，请重新选择。"},
      {"negative", "-1\n1\n", "gpt-5.5", "编号不正确，请重新选择。"},
      {"words", "abc\n1\n", "gpt-5.5", "编号不正确，请重新选择。"},
      {"Q", "Q\n", "", ""},
      {"q", "q\n", "", ""},
      {"end of input", "", "", ""},
      {"manual listed but not shown", "0\nwhisper-1\n", "whisper-1", ""},
      {"manual ordinary not shown", "0\nzeta\n", "zeta", ""},
      {"manual typo", "0\ngpt-5.55\n1\n", "gpt-5.5", "当前 Key 的模型清单中没有这个 ID，请核对拼写和分组。"},
      {"manual empty goes back", "0\n\n2\n", "gpt-5.4", ""},
      {"manual end of input", "0\n", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = pick(kListing, c.input);
    if (c.id.empty()) {
      ASSERT_FALSE(p.id);
      EXPECT_TRUE(p.id.error().is(pq::errCancelled()));
    } else {
      ASSERT_TRUE(p.id) << p.id.error().text();
      EXPECT_EQ(*p.id, c.id);
    }
    if (!c.message.empty()) {
      EXPECT_EQ(countOf(p.out, c.message), 1u) << p.out;
    }
    // The heading and hints once; the list again after each refusal.
    EXPECT_EQ(countOf(p.out, "=== 第 3 步"), 1u);
    // Each time the list is printed, it comes with one manual-entry hint and one prompt, so the
    // two counts match.
    EXPECT_EQ(countOf(p.out, "0) 手动填写"), countOf(p.out, "输入模型编号"));
  }
}

TEST(ModelLine, OnlySpecialModelsLeaveManualEntry) {
  std::vector<std::string> special = {"gpt-image-1", "tts-1", "text-embedding-3"};
  // The empty answer and "1" are both refused because the list has no numbered entries. Then "0"
  // opens manual entry, which accepts "tts-1".
  auto p = pick(special, "\n1\n0\ntts-1\n");
  ASSERT_TRUE(p.id);
  EXPECT_EQ(*p.id, "tts-1");
  EXPECT_EQ(p.out.find("不确定选哪个"), std::string::npos);
  EXPECT_EQ(countOf(p.out, "编号不正确，请重新选择。"), 2u);
  EXPECT_EQ(p.out.find("1) "), std::string::npos);
}

TEST(ModelLine, ManualEntryMustPassTheIdRule) {
  // Listed by a lax service, but not an identifier we would write anywhere.
  auto p = pick({"gpt-5.5", "bad id"}, "0\nbad id\nQ\n");
  ASSERT_FALSE(p.id);
  EXPECT_EQ(countOf(p.out, "当前 Key 的模型清单中没有这个 ID"), 1u);
}

TEST(ModelMenu, EmptyTextListIsRefusedBeforeAnyMenu) {
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  ::close(in[1]);
  // Both descriptors are the read end of a pipe with no writer, so any read would see end of
  // input. The same UI is reused for both lists, and each list fails with the same error before
  // anything is read.
  pq::UI ui(in[0], in[0], true);
  for (const auto& models : {std::vector<std::string>{}, std::vector<std::string>{"gpt-image-1", "whisper-1"}}) {
    auto r = ui.model(models);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "当前 Key 没有可用的文本模型");
  }
  ::close(in[0]);
}

}  // namespace
