// Certificates made at test time with OpenSSL, so that no key material is
// checked in and nothing outside the test is trusted.
//
//   pqtest::TestCA ca;                                   // a fresh root
//   pqtest::Certificate leaf = ca.issue({"api.pinelark.test", "*.pinelark.test"});
//   setenv("SSL_CERT_FILE", ca.pemPath().c_str(), 1);    // what the program trusts
//
// A second TestCA is "an unknown CA": its certificates fail verification
// against the first one's bundle.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.h"

typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

namespace pqtest {

// A leaf certificate and its key; shared ownership so that servers can keep
// using them after the test's copy goes away.
struct Certificate {
  std::shared_ptr<X509> cert;
  std::shared_ptr<EVP_PKEY> key;
};

class TestCA {
 public:
  explicit TestCA(const std::string& commonName = "PineLark Test Root");
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  // A server certificate for DNS names (wildcards such as "*.pinelark.test"
  // allowed) and, always, the IP address 127.0.0.1.
  Certificate issue(const std::vector<std::string>& dnsNames) const;

  // The root certificate as a PEM file in a private temporary directory,
  // ready for SSL_CERT_FILE.
  const std::string& pemPath() const { return pemPath_; }

 private:
  Certificate root_;
  TempDir dir_;
  std::string pemPath_;
  mutable long serial_ = 1;
};

// The subject hash of the first certificate in a PEM file, as eight hex
// digits: the name OpenSSL looks it up by in a hashed directory
// (SSL_CERT_DIR), with ".0" appended.
std::string subjectHash(const std::string& pemPath);

}  // namespace pqtest
