/*
 * Builds X.509 certificates in memory with OpenSSL: a self-signed P-256 authority, or one read
 * from PEM files, and server certificates signed with its key. Both kinds start in
 * new_certificate, which sets serial, validity, key and subject; the caller then adds issuer and
 * extensions and signs last, because the signature covers all of these. The authority's key and
 * certificate stay in Keys as long as the TestCa holds them, and issuing only reads them. The
 * failures that are checked come out as std::runtime_error.
 */
#include "tests/support/test_ca.h"

#include <arpa/inet.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace tovan::testing {

// Owns both OpenSSL handles. The OpenSSL free functions accept null, so a Keys that was only half
// filled when load throws is still released correctly.
struct TestCa::Keys {
  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
  ~Keys() {
    EVP_PKEY_free(key);
    X509_free(certificate);
  }
};

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

std::string pem_of(X509* certificate) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, certificate);
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  // The bytes belong to the memory BIO, so they are copied before BIO_free.
  std::string pem(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  return pem;
}

std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher and no passphrase are given, so the key is written unencrypted.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  return pem;
}

// `value` is in OpenSSL's configuration syntax. "hash" and "keyid" are computed from the
// certificates in the context, so the subject's public key must already be set, and the issuer's
// own key identifier must exist before another certificate refers to it.
void add_extension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  check(extension != nullptr, "extension");
  // X509_add_ext stores a copy at the end of the list (-1), which is why the original is freed
  // here.
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

X509* new_certificate(EVP_PKEY* key, const std::string& common_name) {
  X509* certificate = X509_new();
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(certificate, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit cleared the serial fits a positive 16-byte DER integer without an extra
  // leading zero byte.
  serial[0] &= 0x7f;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate));
  BN_free(number);
  // Valid from one hour ago, so a slightly slow clock still accepts it, until two days from now.
  X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 2 * 86400);
  X509_set_pubkey(certificate, key);
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  return certificate;
}

bool is_ip_literal(const std::string& name) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, name.c_str(), buffer) == 1 || inet_pton(AF_INET6, name.c_str(), buffer) == 1;
}

std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  check(static_cast<bool>(in), "cannot read a PEM file");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

TestCa::TestCa(const std::string& name) : keys_(std::make_unique<Keys>()) {
  keys_->key = EVP_EC_gen("P-256");
  check(keys_->key != nullptr, "key");
  X509* certificate = new_certificate(keys_->key, name);
  // Subject and issuer are the same name, and the key below signs its own certificate: a
  // self-signed root.
  X509_set_issuer_name(certificate, X509_get_subject_name(certificate));
  add_extension(certificate, certificate, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(certificate, certificate, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(certificate, certificate, NID_subject_key_identifier, "hash");
  check(X509_sign(certificate, keys_->key, EVP_sha256()) > 0, "sign");
  keys_->certificate = certificate;
  certificate_pem_ = pem_of(certificate);
}

TestCa TestCa::load(const std::filesystem::path& certificate, const std::filesystem::path& key) {
  TestCa ca{Loaded{}};
  ca.keys_ = std::make_unique<Keys>();
  ca.certificate_pem_ = read_whole(certificate);
  const std::string key_pem = read_whole(key);
  BIO* bio = BIO_new_mem_buf(ca.certificate_pem_.data(), static_cast<int>(ca.certificate_pem_.size()));
  ca.keys_->certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  ca.keys_->key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  check(ca.keys_->certificate != nullptr && ca.keys_->key != nullptr, "cannot load the authority");
  return ca;
}

// Leaves keys_ null; load fills it before handing the object out.
TestCa::TestCa(Loaded) {}
// Defined here, where Keys is complete, because unique_ptr needs the full type to delete it.
TestCa::~TestCa() = default;
TestCa::TestCa(TestCa&&) noexcept = default;
TestCa& TestCa::operator=(TestCa&&) noexcept = default;

void TestCa::write_certificate(const std::filesystem::path& path) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << certificate_pem_;
  check(static_cast<bool>(out), "cannot write the certificate");
}

TlsIdentity TestCa::issue(const std::vector<std::string>& names) const {
  check(!names.empty(), "a certificate needs a name");
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr, "key");
  // The first name also becomes the common name; all names go into the alternative names.
  X509* certificate = new_certificate(key, names.front());
  X509_set_issuer_name(certificate, X509_get_subject_name(keys_->certificate));
  std::string alternatives;
  for (const auto& name : names) {
    if (!alternatives.empty()) alternatives += ",";
    alternatives += (is_ip_literal(name) ? "IP:" : "DNS:") + name;
  }
  add_extension(certificate, keys_->certificate, NID_subject_alt_name, alternatives);
  add_extension(certificate, keys_->certificate, NID_basic_constraints, "critical,CA:FALSE");
  add_extension(certificate, keys_->certificate, NID_key_usage, "critical,digitalSignature");
  add_extension(certificate, keys_->certificate, NID_ext_key_usage, "serverAuth");
  add_extension(certificate, keys_->certificate, NID_authority_key_identifier, "keyid:always");
  check(X509_sign(certificate, keys_->key, EVP_sha256()) > 0, "sign");
  // The server's certificate comes first and its issuer after it, the order in which TLS expects a
  // chain.
  TlsIdentity identity{pem_of(certificate) + certificate_pem_, pem_of(key)};
  X509_free(certificate);
  EVP_PKEY_free(key);
  return identity;
}

}  // namespace tovan::testing
