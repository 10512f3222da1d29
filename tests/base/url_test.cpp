#include "base/url.h"

#include <gtest/gtest.h>

namespace {

struct Accepted {
  const char* text;
  const char* scheme;
  const char* userinfo;  // null: no "@"
  const char* host;
  const char* port;
  const char* path;
  const char* query;     // null: no "?"
  const char* fragment;  // null: no "#"
};

TEST(ParseAbsoluteURL, SplitsValidAddressesAsWritten) {
  const Accepted cases[] = {
      {"https://api.example.com", "https", nullptr, "api.example.com", "", "", nullptr, nullptr},
      {"HTTPS://Api.Example.COM/V1/", "HTTPS", nullptr, "Api.Example.COM", "", "/V1/", nullptr, nullptr},
      {"https://h:8443/a%20b", "https", nullptr, "h", "8443", "/a%20b", nullptr, nullptr},
      {"https://h:/p", "https", nullptr, "h", "", "/p", nullptr, nullptr},
      {"https://[::1]:9/x", "https", nullptr, "::1", "9", "/x", nullptr, nullptr},
      {"https://[2001:db8::7]", "https", nullptr, "2001:db8::7", "", "", nullptr, nullptr},
      {"https://[::ffff:127.0.0.1]/", "https", nullptr, "::ffff:127.0.0.1", "", "/", nullptr, nullptr},
      {"https://[1:2:3:4:5:6:7:8]", "https", nullptr, "1:2:3:4:5:6:7:8", "", "", nullptr, nullptr},
      {"https://[v7.fe80::a+b]", "https", nullptr, "v7.fe80::a+b", "", "", nullptr, nullptr},
      {"https://127.0.0.1:443", "https", nullptr, "127.0.0.1", "443", "", nullptr, nullptr},
      {"https://u:p@h/", "https", "u:p", "h", "", "/", nullptr, nullptr},
      {"https://@h", "https", "", "h", "", "", nullptr, nullptr},
      {"https://h?", "https", nullptr, "h", "", "", "", nullptr},
      {"https://h/p?a=1/?#f/?", "https", nullptr, "h", "", "/p", "a=1/?", "f/?"},
      {"https://h#", "https", nullptr, "h", "", "", nullptr, ""},
      {"https://", "https", nullptr, "", "", "", nullptr, nullptr},
      {"https://:8080", "https", nullptr, "", "8080", "", nullptr, nullptr},
      {"https:///path", "https", nullptr, "", "", "/path", nullptr, nullptr},
      {"localhost:8080", "localhost", nullptr, "", "", "8080", nullptr, nullptr},
      {"mailto:a@b", "mailto", nullptr, "", "", "a@b", nullptr, nullptr},
      {"a+b-c.d:/x:y", "a+b-c.d", nullptr, "", "", "/x:y", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = pq::parseAbsoluteURL(c.text);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->Scheme, c.scheme);
    EXPECT_EQ(r->HasUserinfo, c.userinfo != nullptr);
    EXPECT_EQ(r->Userinfo, c.userinfo ? c.userinfo : "");
    EXPECT_EQ(r->Host, c.host);
    EXPECT_EQ(r->Port, c.port);
    EXPECT_EQ(r->Path, c.path);
    EXPECT_EQ(r->HasQuery, c.query != nullptr);
    EXPECT_EQ(r->Query, c.query ? c.query : "");
    EXPECT_EQ(r->HasFragment, c.fragment != nullptr);
    EXPECT_EQ(r->Fragment, c.fragment ? c.fragment : "");
  }
}

TEST(ParseAbsoluteURL, RefusesTextOutsideTheGrammar) {
  const char* cases[] = {
      "",
      "api.example.com/v1",  // no scheme
      "//h/p",
      ":x",
      "1https://h",
      "ht tps://h",
      "https://h/%zz",
      "https://h/%4",
      "https://h/%",
      "https://h%2",
      "https://h?q=%g0",
      "https://h#%",
      "https://h:80a",
      "https://h:-1",
      "https://h:1:2",
      "https://h h/",
      "https://h/a b",
      "https://h/a\"b",
      "https://h/a\tb",
      "https://h/\r\n",
      "https://h/a<b",
      "https://h/\\",
      "https://h/{x}",
      "https://h/#a#b",
      "https://ex\xC3\xA4mple.test",
      "https://a@b@c.test",
      "https://u[1]@h",
      "https://[::1",
      "https://[::1]x",
      "https://[1:2:3:4:5:6:7:8:9]",
      "https://[1::2::3]",
      "https://[12345::]",
      "https://[::1.2.3.256]",
      "https://[::1.02.3.4]",
      "https://[1:2:3:4:5:6:7::8]",
      "https://[g::]",
      "https://[v.x]",
      "https://[vz.x]",
      "https://[]",
      "https://::1/",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    EXPECT_FALSE(pq::parseAbsoluteURL(c).has_value());
  }
  // A NUL byte inside the text, not only at its end.
  EXPECT_FALSE(pq::parseAbsoluteURL(std::string_view("https://h/a\0b", 13)).has_value());
}

}  // namespace
