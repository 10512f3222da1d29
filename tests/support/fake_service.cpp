/*
 * Answers requests by the TLS server name. On the mirror host, a path under the release prefix
 * gets the package file as a gzip body; anything else gets 404. Other hosts serve only /v1/models,
 * and only when the host is listed. The key must then match exactly as "Bearer <key>", or the
 * answer is 401. A success builds a JSON list of that host's models.
 */
#include "support/fake_service.h"

#include <algorithm>

namespace pqtest {

Response FakeService::respond(const Request& request) const {
  Response r;
  r.headers.push_back({"Content-Type", "application/json"});
  if (request.sni == mirrorHost) {
    const std::string release = "/docs/downloads/installers/quill-runtime/0.157.0/";
    // rfind with position 0 tests whether the path begins with the release prefix.
    if (packageFile.empty() || request.path.rfind(release, 0) != 0) {
      r.status = 404;
      return r;
    }
    // The JSON content type is replaced, not added to.
    r.headers = {{"Content-Type", "application/gzip"}};
    r.bodyFile = packageFile;
    return r;
  }
  auto listed = models.find(request.sni);
  if (listed == models.end() || request.path != "/v1/models") {
    r.status = 404;
    r.body = R"({"error":"not found"})";
    return r;
  }
  std::string auth = request.header("Authorization");
  bool known = std::any_of(keys.begin(), keys.end(), [&](const std::string& k) { return auth == "Bearer " + k; });
  if (!known) {
    r.status = 401;
    r.body = R"({"error":"invalid key"})";
    return r;
  }
  std::string body = R"({"object":"list","data":[)";
  for (size_t i = 0; i < listed->second.size(); ++i) {
    if (i > 0) body += ',';
    body += R"({"id":")" + listed->second[i] + R"(","object":"model"})";
  }
  body += "]}";
  r.body = body;
  return r;
}

}  // namespace pqtest
