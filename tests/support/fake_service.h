// A stand-in for the PineLark service and its download mirror, for the
// end-to-end tests and the local demo: the model listing answers per host
// and per key, and the mirror serves a package file.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "support/https_server.h"

namespace pqtest {

struct FakeService {
  // Keys the listing accepts; any other key gets 401.
  std::vector<std::string> keys = {"sk-demo-12345678"};
  // Models listed per host; a host not named here answers 404.
  std::map<std::string, std::vector<std::string>> models = {
      {"api.pinelark.test", {"gpt-5.4", "gpt-5.5", "gpt-image-1", "text-embedding-3"}},
      {"backup.pinelark.test", {"gpt-5.4", "gpt-5.5"}},
  };
  // The package the mirror serves for every name under the release path;
  // empty: the mirror answers 404.
  std::string packageFile;
  std::string mirrorHost = "mirror.pinelark.test";

  Response respond(const Request& request) const;
  Handler handler() const {
    return [copy = *this](const Request& r) { return copy.respond(r); };
  }
};

}  // namespace pqtest
