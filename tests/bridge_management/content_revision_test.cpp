// The revision of a content: SHA-256 of its compact text with keys in byte order, so that a
// content written by the bridge and the same content read back from the server match.

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "bridge/accounts/data_folders.h"
#include "bridge/management/room_state.h"

namespace tovan::bridge {
namespace {

namespace json = boost::json;

TEST(ContentRevision, HashesTheCompactTextWithSortedKeys) {
  struct Case { std::string_view content, text; };
  for (auto [content, text] : std::initializer_list<Case>{
           {"{}", "{}"},
           {"null", "null"},
           {R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
           {R"({ "Z" : [ 1 , {"y":true,"x":null} ], "a": "" })", R"({"Z":[1,{"x":null,"y":true}],"a":""})"},
           // Byte order: upper case before lower case, a shorter key before its extensions.
           {R"({"ab":1,"a":2,"B":3})", R"({"B":3,"a":2,"ab":1})"},
           {R"({"t":"q\"b\\s\b\t\n\f\r\u0001\u001f"})", R"({"t":"q\"b\\s\b\t\n\f\r\u0001\u001f"})"},
           {R"({"t":"\u007f é 🎉 \u00e9"})", "{\"t\":\"\x7f \xc3\xa9 \xf0\x9f\x8e\x89 \xc3\xa9\"}"},
           {R"({"n":-50})", R"({"n":-50})"},
       }) {
    EXPECT_EQ(content_revision(json::parse(content)), store_dir_name(text)) << content;
  }
  EXPECT_EQ(content_revision(json::object()), "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
  EXPECT_NE(content_revision(nullptr), content_revision(json::object()));
}

}  // namespace
}  // namespace tovan::bridge
