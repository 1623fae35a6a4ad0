/*
 * Builds a throwaway certificate authority with OpenSSL and issues leaf certificates from it as
 * PEM files. NewCert fills in serial, validity, key and names, AddExtension attaches X.509v3
 * extensions, and Sign finishes each certificate. The CA keeps its key and certificate for its
 * whole lifetime, so Issue can sign with that key and name the CA as issuer.
 */
#include "support/test_certs.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>
#include <stdexcept>

namespace corvane::e2e {

namespace {

// Shared by every TestCA in the process, so no two certificates made in one run share a serial.
std::atomic<long> next_serial{1};

EVP_PKEY* NewKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) throw std::runtime_error("cannot make a key");
  return key;
}

void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context names both issuer and subject, so "hash" and "keyid" values can be computed from
  // their keys.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1) {
    throw std::runtime_error("cannot add extension " + value);
  }
  X509_EXTENSION_free(ext);
}

// A certificate of `key` named `cn`, issued by `issuer` (itself when null);
// not signed yet.
X509* NewCert(EVP_PKEY* key, const std::string& cn, X509* issuer, std::chrono::seconds from,
              std::chrono::seconds until) {
  X509* cert = X509_new();
  // Version field 2 is X.509 version 3, the version that carries extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), next_serial++);
  // Both times are offsets in seconds from now. The default start of minus one hour makes the
  // certificate valid at once.
  X509_gmtime_adj(X509_getm_notBefore(cert), static_cast<long>(from.count()));
  X509_gmtime_adj(X509_getm_notAfter(cert), static_cast<long>(until.count()));
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // With no issuer, the certificate names itself as issuer, which makes it self-signed.
  X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  return cert;
}

void Sign(X509* cert, EVP_PKEY* key) {
  if (X509_sign(cert, key, EVP_sha256()) == 0) throw std::runtime_error("cannot sign");
}

void WritePEM(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) throw std::runtime_error("cannot write " + path);
  // The certificate is written when one is given; otherwise the private key is written,
  // unencrypted.
  const bool ok = cert != nullptr
                      ? PEM_write_X509(f, cert) == 1
                      : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  if (!ok) throw std::runtime_error("cannot write " + path);
}

}  // namespace

TestCA::TestCA(const std::string& dir, const std::string& name)
    : dir_(dir), cert_path_(dir + "/" + name + "-ca.pem"), key_(NewKey()) {
  cert_ = NewCert(key_, name + " test CA", nullptr, std::chrono::hours(-1), std::chrono::hours(24));
  AddExtension(cert_, cert_, NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(cert_, cert_, NID_key_usage, "critical,keyCertSign,cRLSign");
  // The CA's subject key identifier is what the "keyid" authority key identifier of each issued
  // certificate takes.
  AddExtension(cert_, cert_, NID_subject_key_identifier, "hash");
  Sign(cert_, key_);
  WritePEM(cert_path_, cert_, nullptr);
}

TestCA::~TestCA() {
  X509_free(cert_);
  EVP_PKEY_free(key_);
}

CertFiles TestCA::Issue(const std::string& file, const std::vector<std::string>& names,
                        std::chrono::seconds from, std::chrono::seconds until) const {
  EVP_PKEY* key = NewKey();
  // The common name is the first listed name, or the file name when names is empty.
  X509* cert = NewCert(key, names.empty() ? file : names.front(), cert_, from, until);
  std::string alt;
  for (const std::string& n : names) {
    if (!alt.empty()) alt += ",";
    alt += n.starts_with("IP:") ? n : "DNS:" + n;
  }
  AddExtension(cert, cert_, NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(cert, cert_, NID_ext_key_usage, "serverAuth,clientAuth");
  AddExtension(cert, cert_, NID_authority_key_identifier, "keyid");
  if (!alt.empty()) AddExtension(cert, cert_, NID_subject_alt_name, alt);
  // Signed with the CA's key, not the new key, so the certificate chains to the CA certificate.
  Sign(cert, key_);
  CertFiles files{dir_ + "/" + file + ".pem", dir_ + "/" + file + ".key"};
  WritePEM(files.cert, cert, nullptr);
  WritePEM(files.key, nullptr, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  return files;
}

}  // namespace corvane::e2e
