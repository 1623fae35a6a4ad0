// TestCA: a certificate authority made at test time, and certificates it
// signs, written as PEM files into a directory of the test's. No key is
// ever checked in: each run makes its own (EC P-256, quick to make).
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <string>
#include <vector>

namespace corvane::e2e {

struct CertFiles {
  std::string cert;  // PEM certificate
  std::string key;   // PEM private key
};

class TestCA {
 public:
  // Writes <dir>/<name>-ca.pem.
  TestCA(const std::string& dir, const std::string& name);
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  const std::string& CertPath() const { return cert_path_; }

  // A certificate for `names` (DNS names, or IP addresses as "IP:1.2.3.4"),
  // valid from now + `from` to now + `until`, as <dir>/<file>.pem and
  // <dir>/<file>.key.
  CertFiles Issue(const std::string& file, const std::vector<std::string>& names,
                  std::chrono::seconds from = std::chrono::hours(-1),
                  std::chrono::seconds until = std::chrono::hours(24)) const;

 private:
  std::string dir_;
  std::string cert_path_;
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
};

}  // namespace corvane::e2e
