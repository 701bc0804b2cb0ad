#pragma once
// The test run's shared homeserver (started by scripts/homeserver through the CTest fixture) and the
// few Matrix steps tests need to set a scene on it: users, sessions, rooms, events.
//
// Every helper names its user uniquely, so tests may run in parallel against the one server.

#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "base/result.h"
#include "tests/support/http.h"

namespace tovan::test {

// Read from the file named by TOVAN_TEST_HOMESERVER.
struct Homeserver {
  std::string base_url;       // "http://127.0.0.1:PORT", no trailing slash
  std::string server_name;    // the part after ':' in user IDs
  std::string shared_secret;  // for the admin registration API
};

base::Result<Homeserver> running_homeserver();

// A registered user with one signed-in session.
struct TestUser {
  std::string user_id;
  std::string localpart;
  std::string password;
  std::string access_token;
  std::string device_id;
};

// "<prefix>-<random hex>", lower case: unique across processes and runs.
std::string unique_localpart(std::string_view prefix);

// Registers a new user through the shared-secret admin API and returns its first session.
base::Result<TestUser> register_user(const Homeserver& server, std::string_view prefix,
                                     bool admin = false);

// A new session for an existing user (password login); the result's token is the new one.
base::Result<TestUser> log_in(const Homeserver& server, const TestUser& user);

// A request with the user's token; `path` starts at "/_matrix/...". Any status is a response.
base::Result<HttpResponse> client_request(const Homeserver& server, const TestUser& user,
                                          std::string_view method, std::string_view path,
                                          std::string_view body = {});

// The same, for calls that must succeed: a non-2xx status or a non-JSON body is a failure whose text
// names the request, the status and the server's answer.
base::Result<boost::json::value> client_call(const Homeserver& server, const TestUser& user,
                                             std::string_view method, std::string_view path,
                                             const boost::json::value& body);
base::Result<boost::json::value> client_call(const Homeserver& server, const TestUser& user,
                                             std::string_view method, std::string_view path);

// POST /createRoom with the given body; returns the room ID.
base::Result<std::string> create_room(const Homeserver& server, const TestUser& user,
                                      const boost::json::value& options);

base::Status join_room(const Homeserver& server, const TestUser& user, std::string_view room_id);

// PUT /send with a fresh transaction ID; returns the event ID.
base::Result<std::string> send_event(const Homeserver& server, const TestUser& user,
                                     std::string_view room_id, std::string_view event_type,
                                     const boost::json::value& content);

// An m.room.message of msgtype m.text.
base::Result<std::string> send_text(const Homeserver& server, const TestUser& user,
                                    std::string_view room_id, std::string_view text);

// A transaction ID never used before in this process or any other.
std::string unique_transaction_id();

}  // namespace tovan::test
