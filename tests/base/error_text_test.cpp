#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "base/error.h"
#include "base/json.h"
#include "base/text.h"

namespace {

TEST(Error, WrappedLaunchExitKeepsItsCode) {
  pq::Error exit2 = pq::newLaunchExitError(2);
  EXPECT_EQ(exit2.text(), "Quill 已退出（退出码 2）。配置保留；可在当前终端重新运行启动入口");
  pq::Error twice = pq::wrapError("外层：", pq::wrapError("中层：", exit2));
  EXPECT_EQ(twice.text(), "外层：中层：" + exit2.text());
  ASSERT_TRUE(pq::findExitCode(twice).has_value());
  EXPECT_EQ(*pq::findExitCode(twice), 2);
  EXPECT_FALSE(pq::findExitCode(pq::newError("x")).has_value());
  for (int code : {130, 131}) EXPECT_EQ(pq::newLaunchExitError(code).text(), "已退出 Quill，配置保留，可随时重新启动");
  EXPECT_NE(pq::newLaunchExitError(129).text(), pq::newLaunchExitError(130).text());
}

TEST(Error, CancelledIsKnownByIdentityNotText) {
  pq::Error copy = pq::errCancelled();
  EXPECT_TRUE(copy.is(pq::errCancelled()));
  EXPECT_EQ(copy.text(), "已取消，未完成本次配置");
  pq::Error lookalike = pq::newError("已取消，未完成本次配置");
  EXPECT_FALSE(lookalike.is(pq::errCancelled()));
  EXPECT_TRUE(pq::wrapError("x", copy).wraps(pq::errCancelled()));
}

// The system's errors reach the user in Chinese; its own words stay in the
// detail, which only the diagnostic mode shows.
TEST(Error, SystemErrorsAreChineseAndKeepTheSystemTextAside) {
  const struct {
    int err;
    const char* text;
  } cases[] = {
      {ENOSPC, "磁盘空间不足"},
      {EDQUOT, "超出磁盘配额"},
      {EACCES, "没有权限"},
      {EPERM, "没有权限"},
      {EROFS, "文件系统是只读的"},
      {ENOENT, "文件或目录不存在"},
      {ENAMETOOLONG, "文件名或路径过长"},
      {EMLINK, "链接数过多"},
      {EIO, "磁盘读写错误"},
      {EEXIST, "文件已存在"},
      {ENOTDIR, "路径中有一项不是目录"},
      {EPROTO, "系统操作失败（错误码 71）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const pq::Error bare = pq::osError(c.err);
    EXPECT_EQ(bare.text(), c.text);
    EXPECT_EQ(bare.detail(), std::string(std::strerror(c.err)) + " (errno " + std::to_string(c.err) + ")");
    const pq::Error named = pq::osError(c.err, "/h/.quill");
    EXPECT_EQ(named.text(), std::string("/h/.quill：") + c.text);
    EXPECT_EQ(named.text().find(std::strerror(c.err)), std::string::npos);
    EXPECT_NE(named.detail().find(std::strerror(c.err)), std::string::npos);
    // A wrapping text keeps its cause's detail reachable.
    const pq::Error wrapped = pq::wrapError("外层：", named);
    ASSERT_NE(wrapped.cause(), nullptr);
    EXPECT_EQ(wrapped.cause()->detail(), named.detail());
  }
}

TEST(IdPattern, WholeTextOnly) {
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {"gpt-5.4", true},
      {"a", true},
      {"org/model:tag_1", true},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"", false},
      {"-a", false},
      {".a", false},
      {"a b", false},
      {"a\n", false},
      {"模型", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(pq::idPattern(c.id), c.ok);
  }
}

TEST(Text, PathsAndQuotes) {
  struct Case {
    std::string in, clean;
  } cases[] = {
      {"/a//b/./c/", "/a/b/c"}, {"a/../../b", "../b"}, {"/../a", "/a"}, {"", "."}, {"./", "."}, {"/", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(pq::cleanPath(c.in), c.clean) << c.in;
  EXPECT_EQ(pq::joinPath({"/h", ".local", "bin"}), "/h/.local/bin");
  EXPECT_EQ(pq::shellQuote("it's"), "'it'\"'\"'s'");
  EXPECT_EQ(pq::shellQuote(""), "''");
}

TEST(Json, ClassicRules) {
  pq::State s{"pinelark", "/a<b>&c", "/q", "/w\u2028", ""};
  std::string compact = pq::json::encodeState(s);
  EXPECT_EQ(compact,
            "{\"Profile\":\"pinelark\",\"Executable\":\"/a\\u003cb\\u003e\\u0026c\",\"QuillHome\":\"/q\","
            "\"Workspace\":\"/w\\u2028\",\"KeyFile\":\"\"}");
  auto back = pq::json::decodeState(compact);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Executable, "/a<b>&c");
  EXPECT_EQ(back->Workspace, "/w\u2028");

  // Member names in any case, the last match wins, unknown members ignored.
  auto mixed = pq::json::decodeState(R"({"profile":"x","PROFILE":"y","extra":1,"executable":null})");
  ASSERT_TRUE(mixed.has_value());
  EXPECT_EQ(mixed->Profile, "y");
  EXPECT_EQ(mixed->Executable, "");

  for (const char* bad : {"\xEF\xBB\xBF{}", "{} x", "{\"Profile\":1}", "[", "\"text\""}) {
    EXPECT_FALSE(pq::json::decodeState(bad).has_value()) << bad;
  }
}

}  // namespace
