/*
 * Sends one HTTP request through a libcurl handle made for that call and collects the status and
 * body in an HttpResponse. Process-wide setup runs once, before the first handle is made; after
 * that, calls share no state. Path segments must be encoded by the caller, with
 * encode_path_segment, before the URL is passed in.
 */
#include "tests/support/http.h"

#include <curl/curl.h>

#include <boost/json.hpp>
#include <memory>
#include <mutex>

namespace tovan::test {
namespace {

constexpr long kConnectTimeoutSeconds = 10;
// Covers the whole transfer, connecting included.
constexpr long kRequestTimeoutSeconds = 120;

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl treats a returned count other than the one it offered as an error and aborts the
// transfer.
size_t append_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Two overloads let one deleter serve both the handle and the header list.
struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

boost::json::value HttpResponse::json() const {
  boost::system::error_code error;
  auto value = boost::json::parse(body, error);
  if (error) return nullptr;
  return value;
}

base::Result<HttpResponse> http_request(std::string_view method, const std::string& url,
                                        std::string_view body, std::string_view access_token) {
  init_curl_once();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return base::fail("curl_easy_init failed");
  CURL* handle = curl.get();

  std::unique_ptr<curl_slist, CurlDeleter> headers;
  auto add_header = [&headers](const std::string& line) {
    // Appending to a list returns the same head pointer, so ownership is released first; otherwise
    // reset would free the list it is about to hold.
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  };
  if (!access_token.empty()) add_header("Authorization: Bearer " + std::string(access_token));
  if (!body.empty()) add_header("Content-Type: application/json");

  HttpResponse response;
  const std::string verb(method);
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT, kRequestTimeoutSeconds);
  curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, verb.c_str());
  // POST and PUT set the body even when it is empty, so that they announce a length of zero.
  if (!body.empty() || verb == "POST" || verb == "PUT") {
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    // libcurl does not copy these bytes, so `body` must stay alive until the transfer ends. The
    // size is set because a view need not end in NUL.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
  }
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &response.body);

  if (CURLcode code = curl_easy_perform(handle); code != CURLE_OK) {
    return base::fail(verb + " " + url + " failed: " + curl_easy_strerror(code));
  }
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

std::string encode_path_segment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Works byte by byte, so a two-byte UTF-8 character becomes two escapes: "é" gives "%C3%A9".
  for (unsigned char c : segment) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

}  // namespace tovan::test
