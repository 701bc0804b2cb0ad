#include <gtest/gtest.h>

#include <string>

#include "base/mime.h"

namespace tovan::base {
namespace {

std::string outcome(std::string_view text) {
  auto parsed = parse_mime_type(text);
  if (!parsed) return parsed.error();
  std::string out = parsed->type + "|" + parsed->subtype;
  for (const auto& [name, value] : parsed->parameters) out += "|" + name + "=" + value;
  return out;
}

TEST(MimeType, ReadsTypesAndRefusesWithTheReasons) {
  struct Case {
    std::string_view in, out;
  };
  for (auto [in, out] : std::initializer_list<Case>{
           {"image/png", "image|png"},
           {"text/plain; charset=utf-8", "text|plain|charset=utf-8"},
           {"text/plain;charset=\"a b\\\"c\"", "text|plain|charset=a b\"c"},
           {"application/vnd.api+json", "application|vnd.api+json"},
           {"image", "a slash (/) was missing between the type and subtype"},
           {"", "a slash (/) was missing between the type and subtype"},
           {"/png", "an invalid token was encountered, 2F at position 0"},
           {"image/png\r\nX-Evil: 1", "an invalid token was encountered, D at position 9"},
           {" image/png", "an invalid token was encountered, 20 at position 0"},
           {"image/p ng", "an invalid token was encountered, 6E at position 8"},
           {"text/plain; charset", "an equals sign (=) was missing between a parameter and its value"},
           {"text/plain; charset=", "an equals sign (=) was missing between a parameter and its value"},
           {"text/plain; charset=\"utf-8", "a quote (\") was missing from a parameter value"},
           {"text/plain; charset=\"a\nb\"", "an invalid token was encountered, A at position 22"},
       }) {
    EXPECT_EQ(outcome(in), out) << in;
  }
}

TEST(MimeType, ExtensionsAndKindsComeFromTheTables) {
  EXPECT_EQ(extension_for_media_type("image/jpeg"), "jpg");
  EXPECT_EQ(extension_for_media_type("audio/x-wav"), "wav");
  EXPECT_EQ(extension_for_media_type("video/x-matroska"), "mkv");
  EXPECT_EQ(extension_for_media_type("IMAGE/PNG"), "img");  // compared exactly
  EXPECT_EQ(extension_for_media_type("image/png; q=1"), "img");
  struct Case {
    std::string_view name, type;
    int kind;
  };
  for (auto [name, type, kind] : std::initializer_list<Case>{
           {"Photo.JPEG", "image/jpeg", 0},
           {"archive.tar.gz", "application/octet-stream", 3},
           {"png", "image/png", 0},
           {"ends.", "application/octet-stream", 3},
           {"clip.WebM", "video/webm", 1},
           {"song.mp3", "audio/mpeg", 2},
           {"paper.pdf", "application/pdf", 3},
       }) {
    const auto got = media_type_for_name(name);
    EXPECT_EQ(got.content_type, type) << name;
    EXPECT_EQ(got.kind, kind) << name;
  }
}

}  // namespace
}  // namespace tovan::base
