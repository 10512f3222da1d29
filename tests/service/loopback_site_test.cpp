// The loopback fixture itself, driven by plain libcurl: the other tests
// (model listing, downloads, end to end) rely on each of these abilities.
#include "support/loopback_site.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace {

using pqtest::Request;
using pqtest::Response;

struct Fetched {
  CURLcode rc = CURLE_OK;
  long status = 0;
  std::string body;
};

Fetched fetch(const std::string& url, bool gzip = false, long timeoutMs = 10000) {
  Fetched f;
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CAINFO, std::getenv("SSL_CERT_FILE"));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
  if (gzip) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(
      h, CURLOPT_WRITEFUNCTION, +[](char* p, size_t, size_t n, void* u) {
        static_cast<std::string*>(u)->append(p, n);
        return n;
      });
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &f.body);
  f.rc = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &f.status);
  curl_easy_cleanup(h);
  return f;
}

TEST(LoopbackSite, ServesScriptedAnswersByNameThroughTheProxy) {
  pqtest::TempDir dir;
  pqtest::writeFile(dir / "big", std::string(300000, 'z'));
  pqtest::LoopbackSite site([&](const Request& req) {
    Response r;
    if (req.path == "/plain") r.body = "hello";
    if (req.path == "/gzip") r.body = std::string(100000, 'a'), r.gzip = true;
    if (req.path == "/file") r.bodyFile = dir / "big";
    if (req.path == "/short") r.body = "abc", r.contentLength = 10;
    if (req.path == "/cut") r.body = std::string(1000, 'c'), r.closeAfter = 100;
    if (req.path == "/stall") r.body = "0123456789", r.stallAfter = 5, r.stallFor = std::chrono::seconds(5);
    return r;
  });
  auto env = site.useInProcess();

  auto plain = fetch("https://api.pinelark.test/plain?x=1");
  EXPECT_EQ(plain.rc, CURLE_OK);
  EXPECT_EQ(plain.body, "hello");
  auto gz = fetch("https://backup.pinelark.test/gzip", true);
  EXPECT_EQ(gz.body, std::string(100000, 'a'));
  EXPECT_EQ(fetch("https://mirror.pinelark.test/file").body.size(), 300000u);
  EXPECT_EQ(fetch("https://api.pinelark.test/short").rc, CURLE_PARTIAL_FILE);
  EXPECT_NE(fetch("https://api.pinelark.test/cut").rc, CURLE_OK);
  auto stalled = fetch("https://api.pinelark.test/stall", false, 500);
  EXPECT_EQ(stalled.rc, CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(stalled.status, 200);
  EXPECT_EQ(stalled.body, "01234");

  EXPECT_EQ(fetch("https://unknown.pinelark.test/").rc, CURLE_RECV_ERROR);  // 502 to CONNECT
  EXPECT_TRUE(site.proxy().contacted("unknown.pinelark.test"));

  auto reqs = site.server().requests();
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/plain?x=1");
  EXPECT_EQ(reqs[0].path, "/plain");
  EXPECT_EQ(reqs[0].sni, "api.pinelark.test");
  EXPECT_EQ(reqs[1].header("accept-encoding"), "gzip");
  EXPECT_EQ(site.proxy().targets().front(), "api.pinelark.test:443");
}

TEST(LoopbackSite, BadCertificatesFailVerification) {
  for (auto cert : {pqtest::SiteCert::WrongName, pqtest::SiteCert::UnknownCA}) {
    pqtest::LoopbackSite site([](const Request&) { return Response{}; }, cert);
    auto env = site.useInProcess();
    auto f = fetch("https://api.pinelark.test/");
    EXPECT_TRUE(f.rc == CURLE_PEER_FAILED_VERIFICATION || f.rc == CURLE_SSL_CACERT) << f.rc;
    EXPECT_TRUE(site.server().requests().empty());
  }
}

}  // namespace
