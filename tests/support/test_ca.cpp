#include "support/test_ca.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

namespace pqtest {

namespace {

[[noreturn]] void die(const char* what) { throw std::runtime_error(std::string("test CA: ") + what); }

std::shared_ptr<EVP_PKEY> newKey() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (k == nullptr) die("EVP_EC_gen");
  return {k, EVP_PKEY_free};
}

void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) die("extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

std::shared_ptr<X509> newCert(long serial, const std::string& cn, EVP_PKEY* pub) {
  std::shared_ptr<X509> x(X509_new(), X509_free);
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 60L * 60 * 24 * 30);
  X509_set_pubkey(x.get(), pub);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x.get()), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return x;
}

}  // namespace

TestCA::TestCA(const std::string& commonName) {
  root_.key = newKey();
  root_.cert = newCert(serial_++, commonName, root_.key.get());
  X509* c = root_.cert.get();
  X509_set_issuer_name(c, X509_get_subject_name(c));
  addExt(c, c, NID_basic_constraints, "critical,CA:TRUE");
  addExt(c, c, NID_key_usage, "critical,keyCertSign,cRLSign");
  addExt(c, c, NID_subject_key_identifier, "hash");
  if (X509_sign(c, root_.key.get(), EVP_sha256()) == 0) die("sign root");

  pemPath_ = dir_ / "ca.pem";
  FILE* f = std::fopen(pemPath_.c_str(), "w");
  if (f == nullptr) die("write ca.pem");
  PEM_write_X509(f, c);
  std::fclose(f);
}

Certificate TestCA::issue(const std::vector<std::string>& dnsNames) const {
  Certificate leaf;
  leaf.key = newKey();
  leaf.cert = newCert(serial_++, dnsNames.empty() ? "localhost" : dnsNames.front(), leaf.key.get());
  X509* c = leaf.cert.get();
  X509_set_issuer_name(c, X509_get_subject_name(root_.cert.get()));
  std::string san;
  for (const auto& n : dnsNames) san += "DNS:" + n + ",";
  san += "IP:127.0.0.1";
  addExt(c, root_.cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExt(c, root_.cert.get(), NID_key_usage, "critical,digitalSignature");
  addExt(c, root_.cert.get(), NID_ext_key_usage, "serverAuth");
  addExt(c, root_.cert.get(), NID_subject_alt_name, san);
  addExt(c, root_.cert.get(), NID_authority_key_identifier, "keyid:always");
  if (X509_sign(c, root_.key.get(), EVP_sha256()) == 0) die("sign leaf");
  return leaf;
}

std::string subjectHash(const std::string& pemPath) {
  FILE* f = std::fopen(pemPath.c_str(), "r");
  if (f == nullptr) die("open PEM");
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (cert == nullptr) die("read PEM");
  char name[16];
  std::snprintf(name, sizeof name, "%08lx", X509_subject_name_hash(cert));
  X509_free(cert);
  return name;
}

}  // namespace pqtest
