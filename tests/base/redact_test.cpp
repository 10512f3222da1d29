#include "base/redact.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"

namespace {

// What a message can repeat of a credential, and what must be left of it.
TEST(Redact, RemovesUserinfoEvenWhereNoParserWouldAccept) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Unsupported proxy syntax in 'http://user:p@ssword9@127.0.0.1:47129'",
       "Unsupported proxy syntax in 'http://***@127.0.0.1:47129'"},
      {"socks5h://me:pw@127.0.0.1:1080 refused", "socks5h://***@127.0.0.1:1080 refused"},
      {"跳转到https://a:b@evil.test/x（未跟随）", "跳转到https://***@evil.test/x（未跟随）"},
      {"ftp://u@h and http://plain.test/p@th", "ftp://***@h and http://***@th"},
      {"http://127.0.0.1:1/some/path?x=p@ss#a@b", "http://127.0.0.1:1/some/path?x=p@ss#a@b"},
      {"http://u:a/b@c:1/p?q@r", "http://***@c:1/p?q@r"},
      {"no address here: user:pw@host", "no address here: user:pw@host"},
      {"://@ at the start", "://@ at the start"},
  };
  for (const auto& c : cases) EXPECT_EQ(pq::redactWith(c.in, {}), c.out) << c.in;
}

TEST(Redact, RemovesEverySecretInEveryPercentForm) {
  const auto forms = pq::percentForms("p@ss/wörd");
  for (const char* form : {"p@ss/wörd", "p%40ss%2Fw%C3%B6rd", "p%40ss%2fw%c3%b6rd"}) {
    EXPECT_NE(std::find(forms.begin(), forms.end(), form), forms.end()) << form;
    EXPECT_EQ(pq::redactWith(std::string("x ") + form + " y", forms), "x *** y") << form;
  }
  EXPECT_EQ(pq::redactWith("ab-sk-12345678-sk-12345678", {"sk-12345678", "8-sk"}), "ab-***");
  // A secret made of marker characters cannot hide inside the marker.
  for (const char* secret : {"*", "**b", "b*"}) {
    const std::string out = pq::redactWith("a*b x**b", {secret});
    EXPECT_EQ(out.find(secret), std::string::npos) << secret << ": " << out;
  }
}

// A proxy value's credentials and path come from the environment itself, so
// a value libcurl cannot parse is covered as well as one it can.
TEST(Redact, KnowsTheProxyVariablesAndRegisteredSecrets) {
  pqtest::ScopedEnv env({{"https_proxy", "http://user:p@ssword9@127.0.0.1:47129"},
                         {"ALL_PROXY", "socks5h://sock%40s:hunter22@127.0.0.1:1080"},
                         {"HTTP_PROXY", "http://127.0.0.1:47130/some/path?x=password9"}});
  pq::addSecret("sk-registered-0001");
  const std::string text =
      "Could not resolve proxy: user:p@ssword9@127.0.0.1 hunter22 sock@s sock%40s "
      "http://127.0.0.1:47130/some/path?x=password9 password9 sk-registered-0001";
  const std::string out = pq::redact(text);
  for (const char* secret : {"p@ssword9", "hunter22", "sock@s", "sock%40s", "password9", "some/path", "sk-registered"})
    EXPECT_EQ(out.find(secret), std::string::npos) << secret << "\n" << out;
  EXPECT_NE(out.find("127.0.0.1"), std::string::npos) << out;

  EXPECT_EQ(pq::proxyForDisplay("http://user:p@ssword9@127.0.0.1:47129"), "http://127.0.0.1:47129");
  EXPECT_EQ(pq::proxyForDisplay("http://127.0.0.1:47130/some/path?x=password9"), "http://127.0.0.1:47130");
  EXPECT_EQ(pq::proxyForDisplay("u:pw@proxy.test:3128"), "http://proxy.test:3128");
  EXPECT_EQ(pq::proxyForDisplay("http://127.0.0.1:1/p?x=pw@ss&y=1"), "http://127.0.0.1:1");
  EXPECT_EQ(pq::proxyForDisplay("socks5h://a:b@[::1]:1080/"), "socks5h://[::1]:1080");
  // Too short to take by value; the user-information rule still removes it.
  pq::addSecret("abc");
  EXPECT_EQ(pq::redact("abc"), "abc");
}

}  // namespace
