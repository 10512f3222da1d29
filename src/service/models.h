// The model-listing check of a key against a service.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "base/types.h"
#include "net/tls.h"

namespace pq {

struct ModelClientOptions {
  // The whole exchange, from connecting to the end of the body.
  std::chrono::milliseconds timeout = std::chrono::seconds(25);
};

// An HTTP client for one check: a libcurl handle with the time limit, no
// redirects, verified TLS, environment proxies and gzip decoding.
using ModelClient = CurlEasy;

ModelClient modelClient(const ModelClientOptions& options = {});

// One GET of `target` with the key as a bearer token; every outcome is a
// kind, never an error. The key is sent in that one header and nowhere else.
Access requestModels(ModelClient& client, std::string_view target, std::string_view key);

// One GET of base + "/v1/models"; every outcome is a kind, never an error.
Access checkAccess(std::string_view base, std::string_view key, const ModelClientOptions& options = {});

// The body of a 200 answer: "ok" with the valid identifiers, "empty" or
// "invalid". A null element of "data" counts as an element without "id".
Access decodeModelListing(std::string_view body);

}  // namespace pq
