#pragma once
// A certificate authority made afresh for each test run (OpenSSL), and the server certificates it
// signs for the HTTPS stubs. Clients under test trust it only through the file it writes.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tovan::testing {

// A server's certificate chain and private key, both PEM.
struct TlsIdentity {
  std::string certificate_pem;
  std::string key_pem;
};

class TestCa {
 public:
  // A new authority with its own key, named `name`.
  explicit TestCa(const std::string& name = "Tovan test CA");
  // An authority made elsewhere (the end-to-end runner's openssl), from its PEM files.
  static TestCa load(const std::filesystem::path& certificate, const std::filesystem::path& key);
  ~TestCa();
  TestCa(TestCa&&) noexcept;
  TestCa& operator=(TestCa&&) noexcept;

  const std::string& certificate_pem() const { return certificate_pem_; }
  // Writes the authority's certificate (the trust anchor) to `path`.
  void write_certificate(const std::filesystem::path& path) const;
  // A certificate for these names: DNS names, or IPv4/IPv6 literals (as IP addresses).
  TlsIdentity issue(const std::vector<std::string>& names) const;

 private:
  struct Loaded {};
  explicit TestCa(Loaded);
  struct Keys;
  std::unique_ptr<Keys> keys_;
  std::string certificate_pem_;
};

}  // namespace tovan::testing
