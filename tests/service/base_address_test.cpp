#include "service/base_address.h"

#include <gtest/gtest.h>

namespace {

TEST(NormalizeBase, ReturnsTheBaseAddressAsTyped) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"  https://api.example.com/v1/  ", "https://api.example.com"},
      {"\t https://api.example.com/V1\n", "https://api.example.com"},
      {"\xE3\x80\x80https://api.example.com\xC2\xA0", "https://api.example.com"},  // ideographic, no-break space
      {"HTTPS://Api.Example.com/OpenAI/v1", "HTTPS://Api.Example.com/OpenAI"},
      {"https://h/openai/v1", "https://h/openai"},
      {"https://h/v1/v1", "https://h/v1"},
      {"https://h/v10", "https://h/v10"},
      {"https://h/api-v1", "https://h/api-v1"},
      {"https://h/xv1", "https://h/xv1"},
      {"https://h/a///", "https://h/a"},
      {"https://h/a//v1//", "https://h/a"},
      {"https://h//v1", "https://h"},
      {"https://h:8443/v1", "https://h:8443"},
      {"https://[::1]:8443/", "https://[::1]:8443"},
      {"https://[2001:db8::1]", "https://[2001:db8::1]"},
      {"https://h:443/p%2Fq", "https://h:443/p%2Fq"},
      {"https://v1", "https://v1"},  // a host called v1 is not a version segment
      {"https://v1/v1", "https://v1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = pq::normalizeBase(c.in);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(*r, c.want);
  }
}

TEST(NormalizeBase, RefusesWithTheFixedMessage) {
  const std::string_view cases[] = {
      "",
      "   ",
      "http://api.example.com",
      "ftp://api.example.com",
      "api.example.com/v1",
      "localhost:8080",
      "https://user:key@api.example.com",
      "https://@api.example.com",
      "https://api.example.com/v1?key=abc",
      "https://api.example.com?",  // a bare "?" would swallow the appended path
      "https://api.example.com/#",
      "https://api.example.com/v1#frag",
      "https://api.example.com/a b",
      "https://api.example.com/a\"b",
      "https://api.example.com/a\tb",
      std::string_view("https://api.example.com/a\0b", 27),
      "https://:8443",
      "https:///v1",
      "https://",
      "https://h:port",
      "https://h/%zz",
      "https://h_/%",
      "https://exa mple.test",
  };
  for (std::string_view c : cases) {
    SCOPED_TRACE(std::string(c));
    auto r = pq::normalizeBase(c);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "请填写不含 Key、查询参数的 HTTPS API 地址");
  }
}

}  // namespace
