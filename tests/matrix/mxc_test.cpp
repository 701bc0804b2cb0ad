#include "matrix/mxc.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fstream>
#include <sstream>

#include "base/url.h"
#include "matrix/detail/paths.h"

namespace tovan::matrix {
namespace {

// The table shared with the sanitiser's test and the page's: every content URI
// it accepts becomes a media request path of exactly its two parts.
TEST(ContentUri, SharedCasesAndTheirRequestPaths) {
  std::ifstream file(TOVAN_MXC_URI_CASES);
  std::stringstream text;
  text << file.rdbuf();
  const auto cases = boost::json::parse(text.str()).as_array();
  ASSERT_GT(cases.size(), 10u);
  for (const auto& value : cases) {
    const auto& entry = value.as_object();
    const std::string uri(entry.at("uri").as_string());
    auto parsed = parse_mxc_uri(uri);
    EXPECT_EQ(parsed.ok(), entry.at("valid").as_bool()) << entry.at("what").as_string() << ": " << uri;
    if (!parsed) continue;
    const std::string url = build_url("https://hs.example/", {"_matrix", "client", "v1", "media", "download",
                                                               std::string(parsed->server_name()),
                                                               std::string(parsed->media_id())});
    auto request = base::parse_url(url);
    ASSERT_TRUE(request.ok()) << url;
    ASSERT_EQ(request->path.size(), 7u) << url;
    EXPECT_EQ(request->host_text(), "hs.example") << url;
    EXPECT_EQ(request->path[5], percent_encode(parsed->server_name())) << url;
    EXPECT_EQ(request->path[6], parsed->media_id()) << url;
  }
}

}  // namespace
}  // namespace tovan::matrix
