#include "support/loopback_site.h"

#include <cstdlib>

namespace pqtest {

LoopbackSite::LoopbackSite(Handler handler, SiteCert cert) {
  std::vector<std::string> names = kSiteNames;
  names.push_back("*.pinelark.test");
  Certificate leaf;
  switch (cert) {
    case SiteCert::Trusted:
      leaf = ca_.issue(names);
      break;
    case SiteCert::WrongName:
      leaf = ca_.issue({"elsewhere.example"});
      break;
    case SiteCert::UnknownCA:
      otherCA_ = std::make_unique<TestCA>("Unknown Test Root");
      leaf = otherCA_->issue(names);
      break;
  }
  server_ = std::make_unique<HttpsServer>(leaf, std::move(handler));
  for (const auto& n : kSiteNames) proxy_.route(n, server_->port());
}

std::vector<std::pair<std::string, std::optional<std::string>>> LoopbackSite::vars() const {
  // libcurl reads the lower-case spelling first; both are set so that a
  // proxy configured on the test machine cannot take over.
  return {{"https_proxy", proxy_.url()},
          {"HTTPS_PROXY", proxy_.url()},
          {"no_proxy", ""},
          {"NO_PROXY", ""},
          {"SSL_CERT_FILE", ca_.pemPath()}};
}

std::vector<std::string> LoopbackSite::childEnv() const {
  std::vector<std::string> out;
  for (const auto& [name, value] : vars())
    if (value) out.push_back(name + "=" + *value);
  return out;
}

ScopedEnv LoopbackSite::useInProcess() const { return ScopedEnv(vars()); }

}  // namespace pqtest
