// The PineLark service as the tests see it: a test CA, an HTTPS server with a
// certificate for the test names, and a CONNECT proxy that resolves those
// names to the server. Programs reach it by name through the proxy, so proxy
// support and name-based certificate checks are both exercised.
//
// In-process (the code under test uses libcurl in this process):
//
//   pqtest::LoopbackSite site([](const pqtest::Request& req) { ... return response; });
//   auto env = site.useInProcess();        // HTTPS_PROXY, SSL_CERT_FILE; restored when env dies
//   pq::Access a = pq::checkAccess("https://api.pinelark.test", key);
//   EXPECT_EQ(site.server().requests().size(), 1u);
//   EXPECT_FALSE(site.proxy().contacted("elsewhere.pinelark.test"));
//
// For a child process (the built program PQ_TEST_BINARY, whose line addresses
// are https://api.pinelark.test and https://backup.pinelark.test), add
// site.childEnv() to its environment: the proxy variables in both spellings,
// an empty NO_PROXY, and SSL_CERT_FILE pointing at the test CA.
//
// Names served: kSiteNames, plus any name given to route(). Any other name
// gets "502 Bad Gateway" from the proxy and is recorded there.
// SiteCert::WrongName serves a certificate for another name only, and
// SiteCert::UnknownCA one from a CA the client does not trust: both must
// fail TLS verification.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/connect_proxy.h"
#include "support/https_server.h"
#include "support/scoped_env.h"
#include "support/test_ca.h"

namespace pqtest {

inline const std::vector<std::string> kSiteNames = {"api.pinelark.test", "backup.pinelark.test", "mirror.pinelark.test",
                                                    "www.pinelark.test"};

enum class SiteCert { Trusted, WrongName, UnknownCA };

class LoopbackSite {
 public:
  explicit LoopbackSite(Handler handler, SiteCert cert = SiteCert::Trusted);

  HttpsServer& server() { return *server_; }
  ConnectProxy& proxy() { return proxy_; }
  const TestCA& ca() const { return ca_; }
  // Serves one more name (the certificate covers *.pinelark.test already).
  void route(const std::string& host) { proxy_.route(host, server_->port()); }

  // Proxy and trust variables as NAME=value, for a child's environment.
  std::vector<std::string> childEnv() const;
  // The same variables set in this process until the result is destroyed.
  ScopedEnv useInProcess() const;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> vars() const;

  TestCA ca_;
  std::unique_ptr<TestCA> otherCA_;
  ConnectProxy proxy_;
  std::unique_ptr<HttpsServer> server_;
};

}  // namespace pqtest
