// Profiles and media: a picture uploaded, fetched whole and as a thumbnail, made an avatar; a
// profile with its standard and custom fields as another user reads it.

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "matrix/media.h"
#include "matrix/profiles.h"
#include "matrix/endpoints/profiles.h"
#include "matrix/detail/transport.h"
#include "scenario.h"
#include "tests/support/homeserver.h"

namespace tovan::matrix {
namespace {

namespace json = boost::json;
using scenario::make_person;
using scenario::run;

// Computes the CRC-32 that PNG chunks carry, bit by bit with the reflected polynomial: the
// register starts as all ones and is inverted at the end. Bytes are read as unsigned char, because
// a negative char would sign-extend into the upper bits. The text "123456789" gives 0xCBF43926.
std::uint32_t crc32(std::string_view bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char byte : bytes) {
    crc ^= byte;
    // 0u - (crc & 1u) is all ones when the lowest bit is set and zero otherwise, so the polynomial
    // is mixed in only for a set bit, without a branch.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Writes the most significant byte first, as PNG fields and the zlib checksum need it: 200 becomes
// 00 00 00 C8.
void put_be32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

// A chunk is length, type, data and CRC. The length counts the data alone, while the CRC covers
// type and data, which is why those two are joined first. IEND has length 0 and still carries a
// CRC over its four letters.
void put_chunk(std::string& png, std::string_view type, std::string_view data) {
  put_be32(png, static_cast<std::uint32_t>(data.size()));
  std::string body(type);
  body.append(data);
  png += body;
  put_be32(png, crc32(body));
}

// A width × height RGB gradient as a PNG whose pixels sit in stored (uncompressed) deflate blocks.
std::string gradient_png(std::uint32_t width, std::uint32_t height) {
  // Each row is one filter byte and three bytes per pixel, so 200 × 150 pixels make 150 × 601 =
  // 90,150 bytes.
  std::string raw;
  for (std::uint32_t y = 0; y < height; ++y) {
    raw.push_back('\0');  // no filter
    for (std::uint32_t x = 0; x < width; ++x) {
      // x stays below the width, so the quotient stays below 255 and fits a byte: the last column
      // of 200 gives 199 * 255 / 200 = 253.
      raw.push_back(static_cast<char>(x * 255 / width));
      raw.push_back(static_cast<char>(y * 255 / height));
      raw.push_back(static_cast<char>(128));
    }
  }
  std::string zlib{"\x78\x01", 2};
  // A stored block has a 16-bit length, hence the cut at 65,535. The 90,150 bytes above become
  // blocks of 65,535 and 24,615, while an 8 × 8 picture with its 200 bytes fits in one.
  for (std::size_t at = 0; at < raw.size(); at += 65535) {
    const std::size_t length = std::min<std::size_t>(65535, raw.size() - at);
    // The lowest bit marks the final block, and the zero bits after it mean "stored". Decoders
    // read on until a block has that mark.
    zlib.push_back(at + length == raw.size() ? '\x01' : '\x00');
    // The length is written low byte first, unlike the PNG fields, and then again with its bits
    // inverted. For 24,615, or 0x6027, the four bytes are 27 60 D8 9F.
    zlib.push_back(static_cast<char>(length & 0xFF));
    zlib.push_back(static_cast<char>(length >> 8));
    zlib.push_back(static_cast<char>(~length & 0xFF));
    zlib.push_back(static_cast<char>((~length >> 8) & 0xFF));
    zlib.append(raw, at, length);
  }
  // Adler-32 runs over the uncompressed bytes, not over the blocks around them. Reducing both sums
  // at every step keeps them below 65,521, so each fits its 16-bit half of the result.
  std::uint32_t a = 1, b = 0;
  for (unsigned char byte : raw) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  put_be32(zlib, (b << 16) | a);

  std::string png{"\x89PNG\r\n\x1a\n", 8};
  std::string header;
  put_be32(header, width);
  put_be32(header, height);
  // The explicit length keeps the zero bytes; built from the bare literal, the string would end
  // after the first two.
  header += std::string{"\x08\x02\x00\x00\x00", 5};  // 8-bit RGB
  put_chunk(png, "IHDR", header);
  put_chunk(png, "IDAT", zlib);
  put_chunk(png, "IEND", "");
  return png;
}

// Width and height from a PNG's header.
std::pair<std::uint32_t, std::uint32_t> png_size(std::string_view png) {
  // Goes through unsigned char, as a char of 0x80 or more would sign-extend and fill the higher
  // bytes. It does not check the range itself, so it may be called only after the size test below.
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t(static_cast<unsigned char>(png[at])) << 24) |
           (std::uint32_t(static_cast<unsigned char>(png[at + 1])) << 16) |
           (std::uint32_t(static_cast<unsigned char>(png[at + 2])) << 8) |
           std::uint32_t(static_cast<unsigned char>(png[at + 3]));
  };
  // Signature, chunk length and chunk type take 8 + 4 + 4 bytes, which puts the width at 16 and
  // the height at 20, ending at 24. Anything shorter or without the PNG mark gives 0 × 0.
  if (png.size() < 24 || png.substr(1, 3) != "PNG") return {0, 0};
  return {be32(16), be32(20)};
}

TEST(Media, PictureIsUploadedDownloadedAndThumbnailed) {
  auto server = test::running_homeserver();
  ASSERT_TRUE(server) << server.error();
  auto alice = make_person(*server, "alice");
  auto bob = make_person(*server, "bob");
  ASSERT_TRUE(alice && bob);

  const std::string picture = gradient_png(200, 150);
  auto uri = run(upload_media(*alice->api, MediaUpload{"image/png", picture, std::string("gradient.png"), {}}));
  ASSERT_TRUE(uri) << uri.error();
  EXPECT_EQ(uri->server_name(), server->server_name);
  EXPECT_FALSE(uri->media_id().empty());

  // Bob fetches the same bytes through the authenticated media API.
  auto whole = run(download_media(*bob->api, *uri));
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->bytes, picture);
  EXPECT_EQ(whole->content_type, "image/png");

  // Cropping fills the requested square. Scaling would keep the 4:3 shape of the 200 × 150 picture
  // and give 32 × 24.
  auto thumbnail = run(download_thumbnail(*bob->api, *uri, ThumbnailRequest{32, 32, "crop", false}));
  ASSERT_TRUE(thumbnail) << thumbnail.error();
  // The type is asserted first because png_size reads nothing but PNG; another format would show
  // up as a puzzling 0 × 0.
  ASSERT_EQ(thumbnail->content_type, "image/png");
  EXPECT_EQ(png_size(thumbnail->bytes), std::make_pair(32u, 32u));

  // A cap below the picture's size aborts the transfer.
  auto capped = run(download_media(*bob->api, *uri, MediaLimits{picture.size() - 1, std::chrono::seconds(30)}));
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error(), kResponseTooLarge);

  // Media the server does not hold is its 404.
  auto missing = run(download_media(*bob->api, *parse_mxc_uri("mxc://" + server->server_name + "/nothingHere")));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("the server returned an error: [404 / M_NOT_FOUND]", 0), 0u) << missing.error();
}

TEST(Media, FileIsUploadedWithinItsLimit) {
  auto server = test::running_homeserver();
  ASSERT_TRUE(server) << server.error();
  auto alice = make_person(*server, "alice");
  ASSERT_TRUE(alice);
  const auto path = std::filesystem::temp_directory_path() / (test::unique_localpart("upload") + ".bin");
  std::string bytes(100'000, '\0');
  // 7 is odd, so i * 7 runs through all 256 byte values, zeros and line ends included.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));

  // The limits are one byte below the size and exactly the size: 99,999 is refused and 100,000
  // accepted, so the limit is inclusive.
  auto refused = run(upload_media_file(*alice->api, path, "application/octet-stream", std::nullopt, 99'999));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the file is larger than the upload limit");

  auto uri = run(upload_media_file(*alice->api, path, "application/octet-stream", std::string("data.bin"), 100'000));
  // Comes before the assertion on the upload, since a failed ASSERT returns at once and would
  // leave the file behind.
  std::filesystem::remove(path);
  ASSERT_TRUE(uri) << uri.error();
  auto back = run(download_media(*alice->api, *uri));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->bytes, bytes);
}

TEST(Profiles, StandardAndCustomFieldsAreSetReadAndCleared) {
  auto server = test::running_homeserver();
  ASSERT_TRUE(server) << server.error();
  auto alice = make_person(*server, "alice");
  auto bob = make_person(*server, "bob");
  ASSERT_TRUE(alice && bob);

  ASSERT_TRUE(run(set_display_name(*alice->api, alice->id(), std::string("Alice Example"))));
  // Uploads the picture and sets it as the avatar in one call; the returned URI is compared with
  // the avatar_url that Bob reads.
  auto avatar = run(upload_avatar(*alice->api, alice->id(), MediaUpload{"image/png", gradient_png(8, 8), {}, {}}));
  ASSERT_TRUE(avatar) << avatar.error();

  // The server lets this user set custom fields (it speaks the extended profile API).
  auto capabilities = test::client_call(*server, alice->account, "GET", "/_matrix/client/v3/capabilities");
  ASSERT_TRUE(capabilities) << capabilities.error();
  auto versions = test::client_call(*server, alice->account, "GET", "/_matrix/client/versions");
  ASSERT_TRUE(versions) << versions.error();
  // The decision needs both answers, capabilities and versions. It is asserted because the custom
  // field steps below depend on it.
  ASSERT_TRUE(may_set_profile_field(*capabilities, *versions, "io.tovanchat.cosmetics"));

  const json::object cosmetics{{"version", 1}, {"frame", "none"}, {"bio", "hello"}};
  ASSERT_TRUE(run(set_profile_field(*alice->api, alice->id(), "io.tovanchat.cosmetics", cosmetics)));

  auto profile = run(fetch_profile(*bob->api, alice->id()));
  ASSERT_TRUE(profile) << profile.error();
  EXPECT_EQ(profile->at("displayname"), "Alice Example");
  EXPECT_EQ(profile->at("avatar_url"), json::value(avatar->text()));
  EXPECT_EQ(profile->at("io.tovanchat.cosmetics"), cosmetics);

  // Cleared one after the other; what is left stays.
  ASSERT_TRUE(run(set_display_name(*alice->api, alice->id(), std::nullopt)));
  // A fetched profile is a snapshot, so it is read again after each change.
  profile = run(fetch_profile(*bob->api, alice->id()));
  ASSERT_TRUE(profile) << profile.error();
  EXPECT_FALSE(profile->contains("displayname")) << json::serialize(*profile);
  EXPECT_EQ(profile->at("io.tovanchat.cosmetics"), cosmetics);
  ASSERT_TRUE(run(delete_profile_field(*alice->api, alice->id(), "io.tovanchat.cosmetics")));
  profile = run(fetch_profile(*bob->api, alice->id()));
  ASSERT_TRUE(profile) << profile.error();
  EXPECT_FALSE(profile->contains("io.tovanchat.cosmetics")) << json::serialize(*profile);
  EXPECT_EQ(profile->at("avatar_url"), json::value(avatar->text()));
  ASSERT_TRUE(run(set_avatar_url(*alice->api, alice->id(), std::nullopt)));
  // An empty profile is the server's 404.
  profile = run(fetch_profile(*bob->api, alice->id()));
  // Accepts both outcomes: a failed fetch, or a profile in which avatar_url is gone.
  if (profile) {
    EXPECT_FALSE(profile->contains("avatar_url")) << json::serialize(*profile);
  }

  // Nobody may write another user's profile.
  auto foreign = run(set_display_name(*bob->api, alice->id(), std::string("Not Alice")));
  ASSERT_FALSE(foreign);
  // Searches inside the text instead of at its start, so the HTTP status before the code is left
  // open.
  EXPECT_NE(foreign.error().find(" / M_FORBIDDEN] "), std::string::npos) << foreign.error();
}

}  // namespace
}  // namespace tovan::matrix
