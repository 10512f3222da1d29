// SHA-256 as 64 lower-case hexadecimal digits, whole or streamed.
#pragma once

#include <memory>
#include <string>
#include <string_view>

// OpenSSL's context, declared here so that only sha256.cpp sees its headers.
struct evp_md_ctx_st;

namespace pq {

class Sha256 {
 public:
  Sha256();
  void update(const void* data, size_t size);
  // The digest of everything fed so far; the object is spent afterwards.
  std::string hex();

 private:
  struct Free {
    void operator()(evp_md_ctx_st* c) const;
  };
  std::unique_ptr<evp_md_ctx_st, Free> ctx_;
};

std::string sha256Hex(std::string_view data);

}  // namespace pq
