#pragma once
// One HTTPS stub standing for any number of public hosts: the host table answers public addresses,
// the connection to a vetted address lands on the stub's loopback port, and the stub's certificate,
// signed by this run's authority, names every host.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/preview_network.h"
#include "tests/support/stub_server.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_folder.h"

namespace tovan::testing {

// An address outside every loopback, private and reserved range, for a host the stub stands for.
inline const std::vector<std::string> kPublic{"93.184.216.34"};

inline const TestCa& run_ca() {
  static const TestCa ca;
  return ca;
}

class StubNetwork {
 public:
  // `hosts`: each name with the addresses its lookup answers.
  StubNetwork(std::map<std::string, std::vector<std::string>> hosts, StubServer::Script script,
              const TestCa& signer = run_ca())
      : stub_(std::move(script), StubOptions{signer.issue(names_of(hosts))}) {
    run_ca().write_certificate(folder_.path() / "ca.pem");
    network_.hosts = std::move(hosts);
    network_.ca_file = (folder_.path() / "ca.pem").string();
    network_.loopback_port = static_cast<std::uint16_t>(stub_.port());
  }

  const core::PreviewNetwork* network() const { return &network_; }
  StubServer& stub() { return stub_; }
  std::vector<std::string> targets() const {
    std::vector<std::string> seen;
    for (const auto& r : stub_.requests()) seen.push_back(r.host + r.target);
    return seen;
  }

 private:
  static std::vector<std::string> names_of(const std::map<std::string, std::vector<std::string>>& hosts) {
    std::vector<std::string> names;
    for (const auto& [name, addresses] : hosts) names.push_back(name);
    names.push_back("93.184.216.34");
    return names;
  }

  TestFolder folder_;
  StubServer stub_;
  core::PreviewNetwork network_;
};

}  // namespace tovan::testing
