#include "service/connection.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "support/file_checks.h"
#include "support/ui_harness.h"

namespace {

using List = std::vector<std::string>;
using pqtest::countOf;

constexpr const char* kPrimary = "https://api.pinelark.test";
constexpr const char* kBackup = "https://backup.pinelark.test";
constexpr const char* kCustom = "https://llm.example.com/openai";
const pq::Access kOK{true, pq::AccessKind::Ok, {"gpt-5.5", "gpt-image-1", "o3"}};

pq::Access failed(pq::AccessKind kind) { return pq::Access{false, kind, {}}; }

// One run of the step over typed input and scripted check results.
struct Outcome {
  pq::Result<pq::Connection> result;
  std::string out;
  std::vector<std::pair<std::string, std::string>> calls;  // base, key
};

Outcome run(const std::string& base, const std::string& input, std::deque<pq::Access> script) {
  pqtest::UIHarness h(input);
  Outcome r{pq::fail("not run"), "", {}};
  pq::App app{"/nonexistent", "/nonexistent", "/nonexistent", "/nonexistent", pq::OS("linux"), "amd64", h.ui(), {}, false};
  app.check = [&](std::string_view b, std::string_view k) {
    r.calls.emplace_back(b, k);
    if (script.empty()) {
      ADD_FAILURE() << "unexpected check";
      return failed(pq::AccessKind::Network);
    }
    pq::Access a = script.front();
    script.pop_front();
    return a;
  };
  r.result = pq::connection(app, base);
  r.out = h.output();
  return r;
}

TEST(Connection, ExplainsEachFailureAndOffersItsDefault) {
  struct Case {
    pq::AccessKind kind;
    const char* message;
    const char* def;
  };
  const Case cases[] = {
      {pq::AccessKind::Key, "Key 未通过验证，请复制完整 API Key。", "2"},
      {pq::AccessKind::Permission, "访问被拒绝，请检查 Key 分组或服务访问限制。", "2"},
      {pq::AccessKind::Unsupported, "该地址未提供模型列表接口，请核对 API 地址。", "1"},
      {pq::AccessKind::Limit, "服务暂时限制请求，请稍后重试并检查账户状态。", "1"},
      {pq::AccessKind::Redirect, "API 地址发生跳转，请使用最终 API 地址；Key 未发送给跳转地址。", "1"},
      {pq::AccessKind::Empty, "模型列表为空，请检查分组权限。", "2"},
      {pq::AccessKind::Invalid, "服务返回的模型列表无法识别，请核对地址。", "1"},
      {pq::AccessKind::Network, "网络连接未完成，请检查网络或稍后重试。", "1"},
      {pq::AccessKind::Address, "网络连接未完成，请检查网络或稍后重试。", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(pq::accessKindName(c.kind));
    // An empty answer takes the default: "2" reads the second key, "1"
    // checks the first key again.
    Outcome r = run(kCustom, "first-key-1\n\nsecond-key-2\n", {failed(c.kind), kOK});
    ASSERT_TRUE(r.result.has_value()) << r.result.error().text();
    std::string wantKey = std::string(c.def) == "2" ? "second-key-2" : "first-key-1";
    ASSERT_EQ(r.calls.size(), 2u);
    EXPECT_EQ(r.calls[1], std::make_pair(std::string(kCustom), wantKey));
    EXPECT_EQ(r.result->Key, wantKey);
    EXPECT_EQ(r.result->Base, kCustom);
    EXPECT_EQ(
        countOf(r.out, std::string(c.message) + "\n尚未保存配置。1) 重试  2) 重新粘贴 Key  0) 取消\n选择下一步 [默认 " +
                           c.def + "]："),
        1u);
    EXPECT_EQ(countOf(r.out, "3) 切换主 / 备用线路后重试"), 0u);  // no line switch for a custom service
    EXPECT_EQ(r.out.find("first-key-1"), std::string::npos);
    EXPECT_EQ(r.out.find("second-key-2"), std::string::npos);
  }
}

TEST(Connection, PrintsTheIntroductionAndTheSuccessLineOnce) {
  Outcome r = run(kCustom, "my-secret-key\n1\n", {failed(pq::AccessKind::Network), kOK});
  ASSERT_TRUE(r.result.has_value());
  EXPECT_EQ(r.result->Models, kOK.Models);  // the full list, not filtered
  std::string intro =
      "\n=== 第 2 步：填写 Key，检查连接 ===\n"
      "获取 Key：https://backup.pinelark.test/ → 登录 → API 密钥 → 创建用于 Quill / OpenAI 分组的 Key。\n"
      "Mac 用 Command+V 粘贴；Linux 通常使用 Ctrl+Shift+V 或终端右键粘贴。字符隐藏是正常现象。\n"
      "第三方服务请使用它自己的 Key。不会把第三方 Key 发给本站。\n";
  EXPECT_TRUE(r.out.starts_with(intro)) << r.out;
  EXPECT_EQ(countOf(r.out, "正在读取模型列表，不生成内容、不发起收费模型调用……\n"), 2u);
  EXPECT_EQ(countOf(r.out, "连接检查通过。实际额度和模型生成能力尚未验证。\n"), 1u);
  EXPECT_TRUE(r.out.ends_with("连接检查通过。实际额度和模型生成能力尚未验证。\n"));
  EXPECT_EQ(r.out.find("my-secret-key"), std::string::npos);
}

TEST(Connection, SwitchesBetweenTheLinesWithTheSameKey) {
  Outcome r = run(kPrimary, "line-key-123\n3\n3\n", {failed(pq::AccessKind::Network), failed(pq::AccessKind::Limit), kOK});
  ASSERT_TRUE(r.result.has_value());
  std::vector<std::pair<std::string, std::string>> want = {
      {kPrimary, "line-key-123"}, {kBackup, "line-key-123"}, {kPrimary, "line-key-123"}};
  EXPECT_EQ(r.calls, want);
  EXPECT_EQ(r.result->Base, kPrimary);
  EXPECT_EQ(countOf(r.out, "3) 切换主 / 备用线路后重试\n选择下一步 [默认 1]："), 2u);
  size_t toBackup = r.out.find("本次检查使用：https://backup.pinelark.test\n");
  size_t toPrimary = r.out.find("本次检查使用：https://api.pinelark.test\n");
  ASSERT_NE(toBackup, std::string::npos);
  ASSERT_NE(toPrimary, std::string::npos);
  EXPECT_LT(toBackup, toPrimary);

  // Starting on the backup line, one switch ends on the primary line, and
  // that is the address handed back.
  Outcome b = run(kBackup, "line-key-123\n3\n", {failed(pq::AccessKind::Redirect), kOK});
  ASSERT_TRUE(b.result.has_value());
  EXPECT_EQ(b.result->Base, kPrimary);
}

TEST(Connection, OffersTheLineSwitchOnlyForTheLines) {
  Outcome r = run(kCustom, "custom-key-1\n3\n0\n", {failed(pq::AccessKind::Network)});
  ASSERT_FALSE(r.result.has_value());
  EXPECT_TRUE(r.result.error().is(pq::errCancelled()));
  EXPECT_EQ(countOf(r.out, "编号不正确，请输入 1、2、0。"), 1u);
  EXPECT_EQ(countOf(r.out, "3) 切换主 / 备用线路后重试"), 0u);
  EXPECT_EQ(r.calls.size(), 1u);
}

TEST(Connection, RequiresATextModelFromThePineLarkLinesOnly) {
  const pq::Access specialOnly{true, pq::AccessKind::Ok, {"gpt-image-1", "gpt-4o-audio", "whisper-1", "o3"}};
  const pq::Access notGpt{true, pq::AccessKind::Ok, {"o3", "claude-x", "GPT-5"}};
  for (const auto& listing : {specialOnly, notGpt}) {
    SCOPED_TRACE(listing.Models.front());
    Outcome line = run(kBackup, "group-key-1\n\ngroup-key-2\n", {listing, kOK});
    ASSERT_TRUE(line.result.has_value());
    EXPECT_EQ(countOf(line.out,
                      "当前 Key 没有返回 Quill 文本模型，请重新选择 Quill / OpenAI 分组。\n尚未保存配置。1) 重试  2) "
                      "重新粘贴 Key  0) 取消\n3) 切换主 / 备用线路后重试\n选择下一步 [默认 2]："),
              1u);
    EXPECT_EQ(line.result->Key, "group-key-2");

    Outcome custom = run(kCustom, "group-key-1\n", {listing});
    ASSERT_TRUE(custom.result.has_value());
    EXPECT_EQ(custom.result->Models, listing.Models);
    EXPECT_EQ(countOf(custom.out, "当前 Key 没有返回 Quill 文本模型，请重新选择 Quill / OpenAI 分组。"), 0u);
  }
  // An address that merely resembles a line is a custom service.
  Outcome near = run(std::string(kPrimary) + "/x", "group-key-1\n", {specialOnly});
  EXPECT_TRUE(near.result.has_value());
}

TEST(Connection, EndsWithTheCancellationOnZeroOrEndOfInput) {
  const char* inputs[] = {"", "some-key-1\n0\n", "some-key-1\n2\n", "some-key-1\n"};
  for (const char* input : inputs) {
    SCOPED_TRACE(input);
    Outcome r = run(kPrimary, input, {failed(pq::AccessKind::Key)});
    ASSERT_FALSE(r.result.has_value());
    EXPECT_TRUE(r.result.error().is(pq::errCancelled()));
    EXPECT_EQ(countOf(r.out, "连接检查通过。实际额度和模型生成能力尚未验证。"), 0u);
  }
}

}  // namespace
