// SHA-256 as 64 lower-case hexadecimal digits, whole or streamed.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

namespace pq {

class Sha256 {
 public:
  Sha256();
  void update(const void* data, size_t size);
  // The digest of everything fed so far; the object is spent afterwards.
  std::string hex();

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

std::string sha256Hex(std::string_view data);

}  // namespace pq
