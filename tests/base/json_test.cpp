#include "base/json.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/file_checks.h"

namespace {

constexpr size_t kMainStack = 8 << 20;

std::string nestedArrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A hostile document must give an error, never a crash, on the stack a
// program's main thread has; the test program's own stack may be larger.
TEST(Json, DeepNestingIsRefusedWithoutCrashing) {
  const int status = pqtest::inChildWithStack(kMainStack, [] {
    const std::string deep = nestedArrays(100000);  // 200 KB
    if (pq::json::parse(deep)) return 1;
    if (pq::json::decodeState(R"({"Profile":"p","x":)" + deep + "}")) return 2;
    if (pq::json::parse(std::string(1 << 20, '['))) return 3;
    if (pq::json::parse(std::string(1 << 20, '{'))) return 4;
    // Real documents are shallow; the bound is far above them.
    if (!pq::json::parse(nestedArrays(pq::json::kMaxDepth))) return 5;
    if (pq::json::parse(nestedArrays(pq::json::kMaxDepth + 1))) return 6;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

// Readers follow the classic rules: a lone surrogate escape reads as
// U+FFFD, a number too large for a double fails only where a field is read,
// and every member matching a field is checked in order, a later null
// leaving the earlier value.
TEST(Json, ClassicDecodingOfStrangeValues) {
  const std::string big(400, '9');
  const struct {
    std::string text;
    const char* profile;  // nullptr: refused
  } cases[] = {
      {R"({"Profile":"p","note":"\ud800"})", "p"},
      {R"({"Profile":"p","note":"\udc00\ud800x"})", "p"},
      {R"({"Profile":"a\udc00b"})", "a\uFFFDb"},
      {R"({"Profile":"a\ud800\u0041"})", "a\uFFFDA"},
      {R"({"Profile":"a\ud800\\u0041"})", "a\uFFFD\\u0041"},
      {R"({"Profile":"\ud83d\ude00"})", "\U0001F600"},
      {R"({"Profile":"\\ud800"})", "\\ud800"},
      {R"({"Pro\ud800file":"x","Profile":"p"})", "p"},
      {R"({"Profile":"p","n":1e400,"m":[-1E+999,0.5e-400]})", "p"},
      {R"({"Profile":"p","n":)" + big + "}", "p"},
      {R"({"Profile":"p","n":-)" + big + ".5e3}", "p"},
      {R"({"Profile":1e400})", nullptr},
      {R"({"Profile":1,"profile":"x"})", nullptr},
      {R"({"profile":"x","Profile":null})", "x"},
      {R"({"profile":"x","Profile":"y"})", "y"},
      {R"({"Profile":"p","n":1e400)", nullptr},
      {R"({"Profile":"p","n":1e})", nullptr},
      {R"({"Profile":"p","s":"\ud80"})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    auto s = pq::json::decodeState(c.text);
    if (c.profile == nullptr) {
      EXPECT_FALSE(s.has_value());
    } else {
      ASSERT_TRUE(s.has_value());
      EXPECT_EQ(s->Profile, c.profile);
    }
  }
}

// Only numbers a double cannot hold change, and only well-formed ones:
// whatever does not follow the grammar is still refused.
TEST(Json, NumbersBeyondADouble) {
  const struct {
    const char* text;
    std::optional<double> value;  // nullopt: refused
  } cases[] = {
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"1.7976931348623158e308", 1.7976931348623157e308},  // below the halfway point: rounds down
      {"1.797693134862315808e308", 1e308},
      {"1.8e308", 1e308},
      {"-17976931348623159e292", -1e308},
      {"0.00000e999999999999999999", 0},
      {"1e-400", 0},
      {"1.e400", std::nullopt},
      {"1e400x", std::nullopt},
      {"01e400", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = pq::json::parse(c.text);
    ASSERT_EQ(v.has_value(), c.value.has_value());
    if (c.value) {
      EXPECT_EQ(v->get<double>(), *c.value);
    }
  }
}

}  // namespace
