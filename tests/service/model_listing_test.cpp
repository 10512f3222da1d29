#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/diagnostics.h"
#include "fs/files.h"
#include "service/models.h"
#include "support/file_checks.h"
#include "support/loopback_site.h"
#include "support/net_util.h"
#include "support/temp_dir.h"

namespace {

using pqtest::Request;
using pqtest::Response;
using K = pq::AccessKind;

}  // namespace

namespace pq {
// Failures name the kind rather than its number.
void PrintTo(AccessKind kind, std::ostream* os) { *os << accessKindName(kind); }
}  // namespace pq

namespace {
using List = std::vector<std::string>;
using namespace std::chrono_literals;

constexpr const char* kKey = "sk-test-SECRET-0123456789";
constexpr size_t kCap = 1048576;

// A valid listing padded to exactly `size` bytes.
std::string listingOfSize(size_t size) {
  std::string head = R"({"data":[{"id":"gpt-5.5"}],"pad":")";
  std::string tail = "\"}";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

class ModelListing : public testing::Test {
 protected:
  ModelListing() : site_([this](const Request& req) { return respond(req); }), env_(site_.useInProcess()) {}

  Response respond(const Request& req) {
    if (req.path != "/v1/models") return Response{.status = 404};
    return answer;
  }
  pq::Access check(std::chrono::milliseconds timeout = 10s) {
    return pq::checkAccess("https://api.pinelark.test", kKey, pq::ModelClientOptions{timeout});
  }

  Response answer;
  pqtest::LoopbackSite site_;
  pqtest::ScopedEnv env_;
};

TEST_F(ModelListing, SendsOneGetWithExactlyTheThreeHeaders) {
  answer.body = R"({"object":"list","data":[{"id":"gpt-5.5","object":"model"}]})";
  pq::Access a = check();
  EXPECT_TRUE(a.OK);
  EXPECT_EQ(a.Kind, K::Ok);
  EXPECT_EQ(a.Models, List{"gpt-5.5"});

  auto reqs = site_.server().requests();
  ASSERT_EQ(reqs.size(), 1u);
  const Request& r = reqs[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/v1/models");
  EXPECT_EQ(r.sni, "api.pinelark.test");
  EXPECT_EQ(r.headerValues("Authorization"), List{std::string("Bearer ") + kKey});
  EXPECT_EQ(r.headerValues("Accept"), List{"application/json"});
  EXPECT_EQ(r.headerValues("User-Agent"), List{"quill_cli_rs/0.157.0 (PineLark setup)"});
  EXPECT_EQ(r.header("Accept-Encoding"), "gzip");
  EXPECT_EQ(site_.proxy().targets(), List{"api.pinelark.test:443"});
}

TEST_F(ModelListing, SortsEveryStatusIntoItsKind) {
  struct Case {
    int status;
    pq::AccessKind kind;
    const char* location;
  };
  const Case cases[] = {
      {301, K::Redirect, "https://elsewhere.pinelark.test/v1/models"},
      {302, K::Redirect, "http://api.pinelark.test/v1/models"},
      {307, K::Redirect, "https://elsewhere.pinelark.test/v1/models"},
      {308, K::Redirect, "/v2/models"},
      {400, K::Network, nullptr},
      {401, K::Key, nullptr},
      {403, K::Permission, nullptr},
      {404, K::Unsupported, nullptr},
      {405, K::Network, nullptr},
      {429, K::Limit, nullptr},
      {500, K::Network, nullptr},
      {502, K::Network, nullptr},
      {503, K::Network, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    answer = Response{.status = c.status, .body = R"({"data":[{"id":"gpt-5.5"}]})"};
    if (c.location) answer.headers = {{"Location", c.location}};
    pq::Access a = check();
    EXPECT_FALSE(a.OK);
    EXPECT_EQ(a.Kind, c.kind);
    EXPECT_TRUE(a.Models.empty());
  }
  // Redirects are final answers: neither the other host nor another path
  // was ever asked for, so the key went nowhere else.
  EXPECT_FALSE(site_.proxy().contacted("elsewhere.pinelark.test"));
  for (const auto& r : site_.server().requests()) EXPECT_EQ(r.target, "/v1/models");
  EXPECT_EQ(site_.server().requests().size(), std::size(cases));
}

// The status alone decides every answer but a 200, so a body that never
// comes must not hold the check until the time-out.
TEST_F(ModelListing, OtherAnswersAreSortedWhenTheirStatusArrives) {
  for (auto [status, kind] : {std::pair{401, K::Key}, {403, K::Permission}, {302, K::Redirect}, {500, K::Network}}) {
    SCOPED_TRACE(status);
    answer = Response{.status = status, .body = R"({"error":"no"})", .stallAfter = 0, .stallFor = 60s};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(check(8s).Kind, kind);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << "waited for a body it does not use";
  }
}

TEST_F(ModelListing, CapsTheDecodedBodyAtOneMebibyte) {
  struct Case {
    const char* name;
    size_t size;
    bool gzip;
    pq::AccessKind kind;
  };
  const Case cases[] = {
      {"exactly 1 MiB", kCap, false, K::Ok},
      {"one byte more", kCap + 1, false, K::Invalid},
      {"exactly 1 MiB gzip-encoded", kCap, true, K::Ok},
      {"one byte more gzip-encoded", kCap + 1, true, K::Invalid},
      {"gzip bomb", 64 * kCap, true, K::Invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer = Response{.body = listingOfSize(c.size), .gzip = c.gzip};
    EXPECT_EQ(check().Kind, c.kind);
  }
}

TEST_F(ModelListing, StopsReadingAFarLargerBody) {
  const size_t size = 64 * kCap;
  answer = Response{.body = listingOfSize(size)};
  EXPECT_EQ(check().Kind, K::Invalid);
  // The client hung up after the cap; what the server got out is bounded
  // by socket buffers, far below the whole body.
  auto sent = site_.server().bodyBytesSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_LT(sent[0], size / 4);
}

TEST_F(ModelListing, BrokenBodiesAreInvalidButMissingAnswersAreNetwork) {
  answer = Response{.body = R"({"data":[{"id":"gpt-5.5"}]})", .stallAfter = 5, .stallFor = 5s};
  EXPECT_EQ(check(300ms).Kind, K::Invalid);  // headers came, the body did not

  answer = Response{.body = R"({"data":[{"id":"gpt-5.5"}]})", .closeAfter = 10};
  EXPECT_EQ(check().Kind, K::Invalid);

  answer = Response{.body = R"({"data":[{"id":"gpt-5.5"}]})", .contentLength = 500};
  EXPECT_EQ(check().Kind, K::Invalid);

  site_.server().setHandler([](const Request&) {
    std::this_thread::sleep_for(1s);
    return Response{.body = R"({"data":[{"id":"gpt-5.5"}]})"};
  });
  EXPECT_EQ(check(300ms).Kind, K::Network);  // no headers within the limit

  EXPECT_EQ(pq::checkAccess("https://unknown.pinelark.test", kKey).Kind, K::Network);
}

TEST_F(ModelListing, DecodesBodiesFromTheService) {
  struct Case {
    const char* body;
    pq::AccessKind kind;
    List models;
  };
  const Case cases[] = {
      {"null", K::Empty, {}},
      {R"({"object":"list"})", K::Empty, {}},
      {R"({"data":null})", K::Empty, {}},
      {R"({"data":[]})", K::Empty, {}},
      {R"({"Data":[{"ID":"gpt-5.5"},{"Id":"o3"}]})", K::Ok, {"gpt-5.5", "o3"}},
      {R"({"data":[{"id":"b"},{"id":"a"},{"id":"b"},{"id":"c"},{"id":"a"}]})", K::Ok, {"b", "a", "c"}},
      {"{\"data\":[{\"id\":\"bad\xff\xfe\"},{\"id\":\"good\"}]}", K::Ok, {"good"}},
      {R"({"data":[{"id":"x"}]} trailing)", K::Invalid, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    answer = Response{.body = c.body};
    pq::Access a = check();
    EXPECT_EQ(a.Kind, c.kind);
    EXPECT_EQ(a.OK, c.kind == K::Ok);
    EXPECT_EQ(a.Models, c.models);
  }
}

TEST(ModelListingTLS, UntrustedCertificatesAreNetworkFailures) {
  for (auto cert : {pqtest::SiteCert::WrongName, pqtest::SiteCert::UnknownCA}) {
    pqtest::LoopbackSite site([](const Request&) { return Response{.body = R"({"data":[{"id":"gpt-5.5"}]})"}; }, cert);
    auto env = site.useInProcess();
    EXPECT_EQ(pq::checkAccess("https://api.pinelark.test", kKey).Kind, K::Network);
    EXPECT_TRUE(site.server().requests().empty());
  }
}

// SSL_CERT_DIR names hashed directories, as OpenSSL reads them: a
// certificate is found by its subject hash, not by any other name, and it
// adds to the bundle file rather than replacing it.
TEST(ModelListingTLS, TrustFromAHashedDirectory) {
  pqtest::LoopbackSite site([](const Request&) { return Response{.body = R"({"data":[{"id":"gpt-5.5"}]})"}; });
  pqtest::TempDir dirs;
  const std::string pem = pqtest::readFile(site.ca().pemPath());
  ASSERT_TRUE(pq::makeDirs(dirs / "hashed") && pq::makeDirs(dirs / "plain") && pq::makeDirs(dirs / "empty"));
  pqtest::writeFile(dirs / ("hashed/" + pqtest::subjectHash(site.ca().pemPath()) + ".0"), pem);
  pqtest::writeFile(dirs / "plain/root.pem", pem);
  pqtest::TestCA other("Some Other Root");
  const struct {
    std::optional<std::string> file, dir;
    K kind;
  } cases[] = {
      {std::nullopt, dirs / "hashed", K::Ok},
      {std::nullopt, dirs / "plain", K::Network},
      {std::nullopt, dirs / "empty", K::Network},
      {std::nullopt, dirs / "empty" + ":" + dirs / "hashed", K::Ok},
      {other.pemPath(), dirs / "hashed", K::Ok},
      {other.pemPath(), dirs / "plain", K::Network},
      {"", dirs / "hashed", K::Ok},
  };
  auto env = site.useInProcess();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.value_or("(unset)") + " " + c.dir.value_or("(unset)"));
    pqtest::ScopedEnv trust;
    trust.set("SSL_CERT_FILE", c.file).set("SSL_CERT_DIR", c.dir);
    EXPECT_EQ(pq::checkAccess("https://api.pinelark.test", kKey).Kind, c.kind);
  }
}

TEST(ModelListingAddress, RequestsThatCannotBeBuiltAreAddressFailures) {
  EXPECT_EQ(pq::checkAccess("https://exa mple.test", kKey).Kind, K::Address);
  EXPECT_EQ(pq::checkAccess("", kKey).Kind, K::Address);
  EXPECT_EQ(pq::checkAccess("http://api.pinelark.test", kKey).Kind, K::Address);
  EXPECT_EQ(pq::checkAccess("https://api.pinelark.test", "sk-abc\r\nX-Injected: 1").Kind, K::Address);
}

TEST(DecodeModelListing, FollowsTheClassicRulesAndTheIdentifierPattern) {
  const std::string id128 = "a" + std::string(127, 'b');
  struct Case {
    std::string body;
    pq::AccessKind kind;
    List models;
  };
  const Case cases[] = {
      {R"({"data":[{"id":"a"}],"DATA":null})", K::Empty, {}},  // the last matching member wins
      {R"({"DATA":null,"data":[{"id":"a"}]})", K::Ok, {"a"}},
      {R"({"data":[null,{"id":"a"},{},{"id":null}]})", K::Ok, {"a"}},
      {R"({"data":[{"id":".a"},{"id":"-a"},{"id":"_a"},{"id":":a"},{"id":"/a"},{"id":"a b"},{"id":""}]})", K::Empty, {}},
      {R"({"data":[{"id":")" + id128 + R"("},{"id":")" + id128 + R"(c"}]})", K::Ok, {id128}},
      {R"({"data":[{"id":"org/m:1.0_x-y","owned_by":{"deep":[1,{"id":7}]}}],"extra":[null]})", K::Ok, {"org/m:1.0_x-y"}},
      {"  {\"data\":[{\"id\":\"a\"}]}\n", K::Ok, {"a"}},
      {"", K::Invalid, {}},
      {"[]", K::Invalid, {}},
      {R"("data")", K::Invalid, {}},
      {"1", K::Invalid, {}},
      {R"({"data":{}})", K::Invalid, {}},
      {R"({"data":"a"})", K::Invalid, {}},
      {R"({"data":[1]})", K::Invalid, {}},
      {R"({"data":["a"]})", K::Invalid, {}},
      {R"({"data":[{"id":"a"},[]]})", K::Invalid, {}},
      {R"({"data":[{"id":1}]})", K::Invalid, {}},
      {R"({"data":[{"id":true}]})", K::Invalid, {}},
      {R"({"data":[{"id":"a"}]})"
       "{}",
       K::Invalid,
       {}},
      {R"({"data":[{"id":"a"}])", K::Invalid, {}},
      {"\xEF\xBB\xBF{\"data\":[{\"id\":\"a\"}]}", K::Invalid, {}},  // a leading BOM is refused
      {"{\"data\":[{\"id\":\"a\xED\xA0\x80\"},{\"id\":\"b\xC0\xAF\"},{\"id\":\"c\"}]}", K::Ok, {"c"}},
      {"{\"data\xFF\":[{\"id\":\"a\"}]}", K::Empty, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 120));
    pq::Access a = pq::decodeModelListing(c.body);
    EXPECT_EQ(a.Kind, c.kind);
    EXPECT_EQ(a.OK, c.kind == K::Ok);
    EXPECT_EQ(a.Models, c.models);
  }
}

// Values the listing never reads cannot spoil it, and a type error in any
// member that matches "data" or "id" spoils it even when a later duplicate
// is well formed.
TEST(DecodeModelListing, ReadsOnlyWhatItNeedsByTheClassicRules) {
  const struct {
    std::string body;
    pq::AccessKind kind;
    List models;
  } cases[] = {
      {R"({"data":[{"id":"a","created":1e400}],"total":-1E999})", K::Ok, {"a"}},
      {R"({"data":[{"id":"a"}],"total":)" + std::string(400, '9') + "}", K::Ok, {"a"}},
      {R"({"data":[{"id":"a","owned_by":"\ud800"}],"note":"\udc00"})", K::Ok, {"a"}},
      {R"({"data":[{"id":"b\ud800"},{"id":"\udfffc"},{"id":"c"}]})", K::Ok, {"c"}},
      {R"({"data":[{"id":"\ud83d\ude00"},{"id":"d"}]})", K::Ok, {"d"}},
      {R"({"data":"x","Data":[{"id":"a"}]})", K::Invalid, {}},
      {R"({"data":[1],"Data":[{"id":"a"}]})", K::Invalid, {}},
      {R"({"data":[{"id":1,"ID":"a"}]})", K::Invalid, {}},
      {R"({"data":1e400})", K::Invalid, {}},
      {R"({"data":[{"id":1e400}]})", K::Invalid, {}},
      {R"({"data":[{"id":"a","ID":null}]})", K::Ok, {"a"}},
      {R"({"data":null,"Data":[{"id":"a"}]})", K::Ok, {"a"}},
      // A name repeated exactly is read in document order too.
      {R"({"data":[{"id":"a"}],"Data":[{"id":"b"}],"data":[{"id":"c"}]})", K::Ok, {"c"}},
      {R"({"data":1,"data":[{"id":"a"}]})", K::Invalid, {}},
      {R"({"data":[{"id":1,"id":"a"}]})", K::Invalid, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 120));
    pq::Access a = pq::decodeModelListing(c.body);
    EXPECT_EQ(a.Kind, c.kind);
    EXPECT_EQ(a.Models, c.models);
  }
}

// The largest listings the cap lets through: many elements, each read
// once. (A tree of the document took over a minute for the first.)
TEST(DecodeModelListing, ListingsAtTheCap) {
  std::string empties = R"({"data":[{})";
  for (int i = 1; i < 349522; ++i) empties += ",{}";
  empties += "]}";
  ASSERT_EQ(empties.size(), kCap);
  EXPECT_EQ(pq::decodeModelListing(empties).Kind, K::Empty);

  std::string ids = R"({"data":[)";
  for (int i = 0; i < 100000; ++i) ids += (i ? "," : "") + std::string(R"({"id":"m-)") + std::to_string(i) + R"("})";
  ids += "]}";
  pq::Access a = pq::decodeModelListing(ids);
  EXPECT_EQ(a.Kind, K::Ok);
  ASSERT_EQ(a.Models.size(), 100000u);
  EXPECT_EQ(a.Models.front(), "m-0");
  EXPECT_EQ(a.Models.back(), "m-99999");
}

// A service can send any body under the size cap; the answer is a kind,
// never a crash, on the stack a program's main thread has.
TEST(DecodeModelListing, DeepNestingIsInvalidNotACrash) {
  const int status = pqtest::inChildWithStack(8 << 20, [] {
    const size_t depth = 100000;  // 200 KB
    const std::string deep = std::string(depth, '[') + std::string(depth, ']');
    const struct {
      std::string body;
      pq::AccessKind kind;
    } cases[] = {
        {deep, K::Invalid},
        {R"({"data":[{"id":"a","x":)" + deep + "}]}", K::Invalid},
        {R"({"data":[{"id":"a"}],"x":)" + std::string(depth, '{'), K::Invalid},
        {std::string(kCap, '['), K::Invalid},
        {R"({"data":[{"id":"a","x":[[[[[[[[[[[[[[[[{"y":[]}]]]]]]]]]]]]]]]]}]})", K::Ok},
    };
    int row = 1;
    for (const auto& c : cases) {
      if (pq::decodeModelListing(c.body).Kind != c.kind) return row;
      ++row;
    }
    return 0;
  });
  EXPECT_EQ(status, 0) << "the row that failed, or 128 + the signal";
}

}  // namespace

namespace failure_cause {

// A TLS peer that refuses every client hello with a fatal "protocol
// version" alert, as a server that speaks only older versions does.
class OldTlsPeer {
 public:
  OldTlsPeer() {
    listener_.start([this](int fd) {
      char buf[4096];
      for (int tries = 0; tries < 50 && !listener_.stopping(); ++tries) {
        if (!pqtest::net::waitFor(fd, POLLIN, listener_.stopping())) continue;
        if (::read(fd, buf, sizeof buf) > 0) break;
      }
      const unsigned char alert[] = {0x15, 0x03, 0x01, 0x00, 0x02, 0x02, 0x46};
      (void)!::write(fd, alert, sizeof alert);
      ::close(fd);
    });
  }
  uint16_t port() const { return listener_.port(); }

 private:
  pqtest::net::Listener listener_;
};

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// Each way a check fails, and the first diagnostic line, which must name
// that cause; `facts` must appear further down, `never` nowhere.
TEST(ModelListingCause, FirstDiagnosticLineNamesTheCause) {
  const std::string html = "<!DOCTYPE html>\n<html><head><title>Sign in</title></head><body>" + std::string(200, 'x');
  struct Case {
    const char* name;
    Response answer;
    pqtest::SiteCert cert = pqtest::SiteCert::Trusted;
    std::string base = "https://api.pinelark.test";
    pqtest::ScopedEnv::Vars env = {};
    std::chrono::milliseconds timeout = 10s;
    std::chrono::milliseconds handshakeDelay = 0ms;
    std::string first;
    std::vector<std::string> facts = {};
    std::vector<std::string> never = {"CURLcode 23"};
  };
  std::vector<Case> cases;
  for (int status : {401, 403, 404, 429, 500}) {
    cases.push_back({.name = "status", .answer = {.status = status, .body = "{}"},
                     .first = "服务返回 HTTP " + std::to_string(status),
                     .facts = {"HTTP 状态：" + std::to_string(status), "TLS 证书验证：通过"}});
  }
  cases.push_back({.name = "redirect to another host",
                   .answer = {.status = 302, .headers = {{"Location", "https://u:pw0rd-9@elsewhere.test/v1/models"}}},
                   .first = "服务返回 HTTP 302",
                   .facts = {"未跟随的跳转目标：https://u:pw0rd-9@elsewhere.test/v1/models"}});
  cases.push_back({.name = "a 200 that is a web page",
                   .answer = {.headers = {{"Content-Type", "text/html; charset=utf-8"}}, .body = html},
                   .first = "不是模型列表：内容类型 text/html; charset=utf-8，开头：<!DOCTYPE html> <html><head><title>Sign in</title></head><bo"});
  cases.push_back({.name = "certificate for another name", .cert = pqtest::SiteCert::WrongName,
                   .first = "证书验证失败：SSL: no alternative certificate subject name matches target host name "
                            "'api.pinelark.test'",
                   .facts = {"TLS 证书验证：失败"}});
  cases.push_back({.name = "certificate from an unknown CA", .cert = pqtest::SiteCert::UnknownCA,
                   .first = "证书验证失败：unable to get local issuer certificate",
                   .facts = {"TLS 证书验证：失败（20：unable to get local issuer certificate）", "TLS 警报：发出 fatal 警报：unknown CA"}});
  cases.push_back({.name = "missing CA file", .env = {{"SSL_CERT_FILE", "/nonexistent/ca.pem"}},
                   .first = "证书文件不可用：SSL_CERT_FILE 指定的证书文件 /nonexistent/ca.pem 不可用：文件或目录不存在",
                   .never = {"TLS 证书验证"}});
  cases.push_back({.name = "proxy refuses the tunnel", .base = "https://nowhere.pinelark.test",
                   .first = "代理拒绝建立隧道：HTTP 502", .never = {"TLS 证书验证"}});
  cases.push_back({.name = "proxy bypassed", .env = {{"no_proxy", "api.pinelark.test"}},
                   .first = "无法解析主机名 api.pinelark.test",
                   .facts = {"代理：未使用：no_proxy 含 api.pinelark.test（"}, .never = {"代理：经"}});
  cases.push_back({.name = "handshake stalls", .timeout = 500ms, .handshakeDelay = 3s,
                   .first = "超时：超过 0.5 秒的总时间限制（停在：TLS 握手）", .never = {"TLS 证书验证"}});
  cases.push_back({.name = "body stalls",
                   .answer = {.body = R"({"data":[{"id":"gpt-5.5"}]})", .stallAfter = 5, .stallFor = 3s},
                   .timeout = 500ms, .first = "超时：超过 0.5 秒的总时间限制（停在：接收内容）"});
  cases.erase(std::remove_if(cases.begin(), cases.end(), [](const Case& c) { return c.first.empty(); }), cases.end());

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + std::string(" ") + c.first);
    pqtest::LoopbackSite site([&](const Request&) { return c.answer; }, c.cert);
    site.server().setHandshakeDelay(c.handshakeDelay);
    auto env = site.useInProcess();
    pqtest::ScopedEnv extra(c.env);
    pq::Access a = pq::checkAccess(c.base, kKey, pq::ModelClientOptions{c.timeout});
    ASSERT_FALSE(a.OK);
    EXPECT_EQ(firstLine(a.Detail), c.first) << a.Detail;
    for (const auto& f : c.facts) EXPECT_NE(a.Detail.find(f), std::string::npos) << f << "\n" << a.Detail;
    for (const auto& n : c.never) EXPECT_EQ(a.Detail.find(n), std::string::npos) << n << "\n" << a.Detail;
    EXPECT_EQ(a.Detail.find(kKey), std::string::npos);
    EXPECT_EQ(pq::screenText(a.Detail).find("pw0rd"), std::string::npos);
  }

  // A server that refuses our TLS versions, reached directly.
  OldTlsPeer old;
  pqtest::ScopedEnv direct({{"https_proxy", std::nullopt}, {"HTTPS_PROXY", std::nullopt}, {"all_proxy", std::nullopt},
                            {"ALL_PROXY", std::nullopt}});
  pq::Access a = pq::checkAccess("https://127.0.0.1:" + std::to_string(old.port()), kKey);
  EXPECT_EQ(a.Kind, pq::AccessKind::Network);
  EXPECT_EQ(firstLine(a.Detail), "TLS 握手失败：收到 fatal 警报：protocol version") << a.Detail;
  EXPECT_EQ(a.Detail.find("TLS 证书验证"), std::string::npos) << a.Detail;
  EXPECT_NE(a.Detail.find("代理：未设置"), std::string::npos) << a.Detail;
}

}  // namespace failure_cause
