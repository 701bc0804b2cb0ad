/*
 * Reads the address and secret of a running homeserver from a JSON state file, then drives that
 * server over HTTP to make users, sessions, rooms and events. running_homeserver comes first,
 * since the calls that talk to the server take its result; register_user or log_in then supply the
 * access token that the room and event calls send. Answers pass through expect_json, which yields
 * a parsed value or a failure text, and the helpers hand failures up unchanged.
 */
#include "tests/support/homeserver.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <atomic>
#include <boost/json.hpp>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/json.h"

namespace tovan::test {
namespace json = boost::json;
namespace {

constexpr char kStateVariable[] = "TOVAN_TEST_HOMESERVER";

// Each byte becomes two digits, high half first, so the result is twice `bytes` long:
// random_hex(6) gives 12 characters, and the byte 0x3A becomes "3a".
std::string random_hex(size_t bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
    std::abort();  // no randomness means no unique names: nothing sensible is left to test
  }
  std::string out;
  // The unsigned type keeps both table indexes within 0 to 15; a negative char shifted right would
  // index before the table.
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 0x0F];
  }
  return out;
}

// Makes a string of its own, so the result outlives the parsed answer. Callers test it for empty
// to find a field they cannot do without.
std::string string_member(const json::value& value, std::string_view key) {
  return std::string(base::text_member(value, key));
}

std::string request_text(std::string_view method, std::string_view path) {
  return std::string(method) + " " + std::string(path);
}

// Synapse's shared-secret registration MAC: HMAC-SHA1 over the NUL-separated fields, in hex.
std::string registration_mac(std::string_view secret, std::string_view nonce,
                             std::string_view username, std::string_view password, bool admin) {
  // The NUL after each field keeps the boundaries in the MAC. For nonce "n", user "u", password
  // "p" and no admin right, the message is 14 bytes: three letters, three NULs and "notadmin".
  std::string message;
  message.append(nonce).push_back('\0');
  message.append(username).push_back('\0');
  message.append(password).push_back('\0');
  message.append(admin ? "admin" : "notadmin");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The explicit message size matters, since the text holds NULs. SHA-1 sets `length` to 20, which
  // gives 40 hex digits.
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0F];
  }
  return out;
}

// A transport failure passes through as it came; a 404 to "GET /x" becomes "GET /x answered 404: "
// and the body, so a failed test shows the server's own words.
base::Result<json::value> expect_json(std::string_view what, const base::Result<HttpResponse>& response) {
  if (!response) return response.failure();
  if (response->status < 200 || response->status >= 300) {
    return base::fail(std::string(what) + " answered " + std::to_string(response->status) + ": " +
                      response->body);
  }
  auto value = response->json();
  // HttpResponse::json gives null for text it cannot parse, so a body that is the JSON literal
  // null is refused here too.
  if (value.is_null()) return base::fail(std::string(what) + " answered with no JSON: " + response->body);
  return value;
}

}  // namespace

base::Result<Homeserver> running_homeserver() {
  const char* path = std::getenv(kStateVariable);
  // A variable set to the empty string counts as unset.
  if (path == nullptr || *path == '\0') {
    return base::fail(std::string(kStateVariable) +
                      " is not set: run this test through ctest, whose fixture starts the homeserver");
  }
  std::ifstream file(path);
  if (!file) return base::fail(std::string("cannot read the homeserver state file ") + path);
  std::stringstream text;
  text << file.rdbuf();
  boost::system::error_code error;
  // With the error_code overload, bad text comes back in `error` instead of as an exception, so it
  // can be reported as a failure.
  auto state = json::parse(text.str(), error);
  if (error) return base::fail(std::string("the homeserver state file is not JSON: ") + path);
  // The values are assigned by position and must stay in the order of the struct's fields.
  Homeserver server{string_member(state, "baseUrl"), string_member(state, "serverName"),
                    string_member(state, "sharedSecret")};
  if (server.base_url.empty() || server.server_name.empty() || server.shared_secret.empty()) {
    return base::fail(std::string("the homeserver state file lacks a field: ") + path);
  }
  return server;
}

// The prefix "Alice B" becomes "alice-b-" and 12 hex digits; an empty prefix gives the digits
// alone, with no leading dash.
std::string unique_localpart(std::string_view prefix) {
  std::string out;
  for (char c : prefix) {
    // isalnum and tolower are defined only for unsigned char values and EOF, so a negative char
    // must be converted first.
    const auto u = static_cast<unsigned char>(c);
    out += std::isalnum(u) ? static_cast<char>(std::tolower(u)) : '-';
  }
  if (!out.empty()) out += '-';
  return out + random_hex(6);
}

std::string unique_transaction_id() {
  // Drawn once, on the first call, and then shared by all threads. The atomic counter keeps two
  // threads from getting the same number; the first ID ends in "-1".
  static const std::string process_part = random_hex(8);
  static std::atomic<unsigned long> counter{0};
  return "txn-" + process_part + "-" + std::to_string(++counter);
}

// Registration takes two requests: a GET for a nonce, then a POST whose MAC is computed over that
// nonce with the shared secret.
base::Result<TestUser> register_user(const Homeserver& server, std::string_view prefix, bool admin) {
  const std::string url = server.base_url + "/_synapse/admin/v1/register";
  auto nonce_answer = expect_json("GET /_synapse/admin/v1/register", http_request("GET", url));
  if (!nonce_answer) return nonce_answer.failure();
  const std::string nonce = string_member(*nonce_answer, "nonce");
  if (nonce.empty()) return base::fail("the registration nonce is missing");

  TestUser user;
  user.localpart = unique_localpart(prefix);
  user.password = random_hex(16);
  // The MAC must be made from the very nonce, name, password and admin flag sent beside it, or the
  // server's own computation will not match.
  json::object body{
      {"nonce", nonce},
      {"username", user.localpart},
      {"password", user.password},
      {"admin", admin},
      {"mac", registration_mac(server.shared_secret, nonce, user.localpart, user.password, admin)}};
  auto registered = expect_json("POST /_synapse/admin/v1/register",
                                http_request("POST", url, json::serialize(body)));
  if (!registered) return registered.failure();
  user.user_id = string_member(*registered, "user_id");
  user.access_token = string_member(*registered, "access_token");
  user.device_id = string_member(*registered, "device_id");
  // An empty device_id is let through; the user ID and token are required.
  if (user.user_id.empty() || user.access_token.empty()) {
    return base::fail("the registration answer lacks user_id or access_token");
  }
  return user;
}

base::Result<TestUser> log_in(const Homeserver& server, const TestUser& user) {
  json::object body{{"type", "m.login.password"},
                    {"identifier", json::object{{"type", "m.id.user"}, {"user", user.user_id}}},
                    {"password", user.password}};
  auto answer = expect_json("POST /_matrix/client/v3/login",
                            http_request("POST", server.base_url + "/_matrix/client/v3/login",
                                         json::serialize(body)));
  if (!answer) return answer.failure();
  // Works on a copy: the caller's `user` keeps its earlier token and device, so both sessions can
  // be used side by side.
  TestUser session = user;
  session.access_token = string_member(*answer, "access_token");
  session.device_id = string_member(*answer, "device_id");
  if (session.access_token.empty()) return base::fail("the login answer lacks access_token");
  return session;
}

base::Result<HttpResponse> client_request(const Homeserver& server, const TestUser& user,
                                          std::string_view method, std::string_view path,
                                          std::string_view body) {
  // The path is joined on as it stands, so callers must already have encoded any variable segment.
  return http_request(method, server.base_url + std::string(path), body, user.access_token);
}

base::Result<json::value> client_call(const Homeserver& server, const TestUser& user,
                                      std::string_view method, std::string_view path,
                                      const json::value& body) {
  // Even an empty object is sent, as "{}", which makes http_request add the JSON content type. The
  // overload without a body sends neither.
  return expect_json(request_text(method, path),
                     client_request(server, user, method, path, json::serialize(body)));
}

base::Result<json::value> client_call(const Homeserver& server, const TestUser& user,
                                      std::string_view method, std::string_view path) {
  return expect_json(request_text(method, path), client_request(server, user, method, path));
}

base::Result<std::string> create_room(const Homeserver& server, const TestUser& user,
                                      const json::value& options) {
  auto answer = client_call(server, user, "POST", "/_matrix/client/v3/createRoom", options);
  if (!answer) return answer.failure();
  std::string room_id = string_member(*answer, "room_id");
  if (room_id.empty()) return base::fail("the createRoom answer lacks room_id");
  return room_id;
}

// The ID is encoded as one segment, so "!a:b" travels as "%21a%3Ab". The answer's content is
// dropped; only success or failure is kept.
base::Status join_room(const Homeserver& server, const TestUser& user, std::string_view room_id) {
  auto answer = client_call(server, user, "POST",
                            "/_matrix/client/v3/join/" + encode_path_segment(room_id),
                            json::object{});
  if (!answer) return answer.failure();
  return base::ok();
}

base::Result<std::string> send_event(const Homeserver& server, const TestUser& user,
                                     std::string_view room_id, std::string_view event_type,
                                     const json::value& content) {
  // Encoding each segment by itself turns a slash inside an ID into %2F, so it cannot split the
  // path. The fresh transaction ID makes two sends of equal content two events, where a repeated
  // ID would count as a retry.
  const std::string path = "/_matrix/client/v3/rooms/" + encode_path_segment(room_id) + "/send/" +
                           encode_path_segment(event_type) + "/" +
                           encode_path_segment(unique_transaction_id());
  auto answer = client_call(server, user, "PUT", path, content);
  if (!answer) return answer.failure();
  std::string event_id = string_member(*answer, "event_id");
  if (event_id.empty()) return base::fail("the send answer lacks event_id");
  return event_id;
}

base::Result<std::string> send_text(const Homeserver& server, const TestUser& user,
                                    std::string_view room_id, std::string_view text) {
  return send_event(server, user, room_id, "m.room.message",
                    json::object{{"msgtype", "m.text"}, {"body", text}});
}

}  // namespace tovan::test
