#pragma once
// Plain HTTP for tests: one blocking request at a time, straight on libcurl, so the harness does not
// depend on the client library it is meant to test.

#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "base/result.h"

namespace tovan::test {

struct HttpResponse {
  long status = 0;
  std::string body;

  // The body parsed as JSON; null when it is not JSON.
  boost::json::value json() const;
};

// Sends one request. Any HTTP status is a response; only a transport failure (refused, timed out) is
// a failure. A non-empty body is sent as application/json; the token, when given, only in the
// Authorization header.
base::Result<HttpResponse> http_request(std::string_view method, const std::string& url,
                                        std::string_view body = {},
                                        std::string_view access_token = {});

// Percent-encodes one path segment (room IDs, event types, transaction IDs...).
std::string encode_path_segment(std::string_view segment);

}  // namespace tovan::test
