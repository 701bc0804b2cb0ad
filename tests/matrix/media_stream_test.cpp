// Media bodies that stream: uploads read from a file or from the caller's bytes a piece at a
// time (encrypted on the way), downloads written to a file as they arrive, and the byte cap
// enforced from the announced length and while the body arrives. A scripted server, since a
// homeserver cannot be made to announce an oversized body or drop one half-way.

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/base64.h"
#include "base/crypto.h"
#include "matrix/api.h"
#include "matrix/crypto/attachments.h"
#include "matrix/detail/media_streams.h"
#include "matrix/media.h"
#include "matrix/media_content.h"
#include "run_async.h"
#include "tests/support/stub_server.h"
#include "temp_folder.h"

namespace tovan::matrix {
namespace {

using tovan::testing::respond;
using tovan::testing::respond_json;
using testing::run_async;
using tovan::testing::StubRequest;
using tovan::testing::StubServer;
using testing::TempFolder;

// The result is dereferenced without a check during static initialisation, so the literal must
// stay a content URI that parses.
const MxcUri kUri = *parse_mxc_uri("mxc://example.org/abc");

// Makes bytes in which a lost, repeated or swapped piece shows up. Since 131 is odd, the product's
// low byte takes 256 different values before repeating, and the shifted term changes every 512
// bytes: index 0 gives 0, index 512 gives 0 ^ 1 = 1. The whole sequence repeats after 131072
// bytes.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 9));
  return bytes;
}

// Opening the stream truncates an existing file in place. The temporary stream is closed at the
// end of the statement, so the bytes are on the path before the caller goes on; a failed write is
// not reported.
void write(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Counts direct children only, hidden ones and folders included, so a temporary file left beside
// the target raises the number.
std::size_t entries(const std::filesystem::path& folder) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder), {}));
}

// Each answer is downloaded into a new folder, and the result is boiled down to one text that
// covers success and failure alike.
TEST(MediaStreams, DownloadLimitRefusesAnAnnouncedLargerBodyBeforeReadingIt) {
  struct Case {
    tovan::testing::StubAction answer;
    std::size_t limit;
    // Either the file size as "N bytes" or the beginning of the expected error.
    std::string outcome;
  };
  // The last two rows fix the cap as inclusive: 1000 bytes under a limit of 1000 arrive, 1001 do
  // not.
  std::vector<Case> cases = {
      // Announces far more than allowed and sends one byte: refused from the header alone.
      {tovan::testing::drop_mid_body("x", 1'000'000), 1000, kResponseTooLarge},
      // Announces what it then fails to send: a transfer error, not the cap.
      {tovan::testing::drop_mid_body("x", 1000), 1000, "error sending request"},
      {respond(200, "application/octet-stream", std::string(1000, 'a')), 1000, "1000 bytes"},
      {respond(200, "application/octet-stream", std::string(1001, 'a')), 1000, kResponseTooLarge},
  };
  for (auto& c : cases) {
    StubServer server([&](const StubRequest&) { return c.answer; });
    Api api(server.url());
    TempFolder folder;
    const auto target = folder.path / "media.bin";
    auto result = run_async(download_media_file(api, kUri, target, MediaLimits{c.limit, std::chrono::seconds(10)}));
    // The error is cut to the length of the expected text, so details that follow "error sending
    // request" do not matter.
    const std::string got =
        result ? std::to_string(std::filesystem::file_size(target)) + " bytes" : result.error().substr(0, c.outcome.size());
    EXPECT_EQ(got, c.outcome);
    // A failed download leaves nothing behind: no target, no temporary file.
    EXPECT_EQ(entries(folder.path), result ? 1u : 0u) << c.outcome;
  }
}

// An older file already sits at the target, so this covers replacing as well as creating: the new
// bytes must stand alone, with no remains of the old content and no second file beside them.
TEST(MediaStreams, DownloadedFileIsPrivateAndReplacesTheTargetWhole) {
  const std::string body = pattern(300'000);
  StubServer server([&](const StubRequest&) { return respond(200, "image/png", body); });
  Api api(server.url());
  TempFolder folder;
  const auto target = folder.path / "media.png";
  // This file gets the process's default mode, which the download must not carry over to the new
  // content.
  write(target, "old content");
  auto type = run_async(download_media_file(api, kUri, target));
  ASSERT_TRUE(type) << type.error();
  EXPECT_EQ(*type, "image/png");
  std::ifstream in(target, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), body);
  const auto perms = std::filesystem::status(target).permissions();
  // The mask drops the set-id and sticky bits, leaving the nine permission bits to compare with
  // 0600.
  EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(entries(folder.path), 1u);
}

TEST(MediaStreams, ErrorAnswerKeepsItsTextAndWritesNoFile) {
  StubServer server([](const StubRequest&) {
    return respond_json(403, R"({"errcode":"M_FORBIDDEN","error":"Nope"})");
  });
  Api api(server.url());
  TempFolder folder;
  auto result = run_async(download_media_file(api, kUri, folder.path / "x"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "the server returned an error: [403 / M_FORBIDDEN] Nope");
  EXPECT_EQ(entries(folder.path), 0u);
}

// The same file is sent under two limits to show that the limit is inclusive: one byte less than
// its size refuses it, exactly its size lets it through. The odd size of 700001 means that pieces
// of any even size end with a short one.
TEST(MediaStreams, FileUploadSendsTheFileWithItsLengthAndRefusesAboveTheLimit) {
  const std::string bytes = pattern(700'001);
  TempFolder folder;
  const auto path = folder.path / "upload.bin";
  write(path, bytes);
  StubServer server([](const StubRequest&) { return respond_json(200, R"({"content_uri":"mxc://example.org/up"})"); });
  Api api(server.url());

  auto refused = run_async(upload_media_file(api, path, "image/png", std::nullopt, bytes.size() - 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the file is larger than the upload limit");
  EXPECT_TRUE(server.requests().empty());  // refused before anything was sent

  auto uri = run_async(upload_media_file(api, path, "image/png", std::string("up.bin"), bytes.size()));
  ASSERT_TRUE(uri) << uri.error();
  EXPECT_EQ(uri->text(), "mxc://example.org/up");
  const auto requests = server.requests();
  // Only the accepted upload may appear here, since the refused one never reached the server.
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.body, bytes);
  EXPECT_EQ(request.headers.at("content-length"), std::to_string(bytes.size()));
  EXPECT_EQ(request.headers.at("content-type"), "image/png");
}

// Runs the in-memory and the from-file upload through the same checks, then decrypts what the
// server received using nothing but the returned description.
TEST(MediaStreams, EncryptedUploadSendsOnlyCiphertextThatItsDescriptionDecrypts) {
  const std::string plaintext = pattern(500'000);
  TempFolder folder;
  const auto path = folder.path / "secret.bin";
  write(path, plaintext);
  StubServer server([](const StubRequest&) { return respond_json(200, R"({"content_uri":"mxc://example.org/enc"})"); });
  Api api(server.url());

  for (bool from_file : {false, true}) {
    auto file = from_file ? run_async(upload_encrypted_media_file(api, path, plaintext.size()))
                          : run_async(upload_encrypted_media(api, plaintext));
    ASSERT_TRUE(file) << file.error();
    // Both rounds share one server, so the last request is the one this round made.
    const auto sent = server.requests().back();
    const std::string& ciphertext = sent.body;
    // Equal lengths mean that the body carries no padding, header or tag besides the encrypted
    // bytes.
    ASSERT_EQ(ciphertext.size(), plaintext.size());
    EXPECT_NE(ciphertext, plaintext);
    EXPECT_EQ(sent.headers.at("content-type"), "application/octet-stream");
    auto key = crypto::read_encrypted_file(*file);
    ASSERT_TRUE(key) << key.error();
    // The address comes from the server's answer, so the description can only be completed after
    // the upload.
    EXPECT_EQ(key->url, "mxc://example.org/enc");
    auto clear = crypto::decrypt_attachment(
        *key, base::ByteView(reinterpret_cast<const std::uint8_t*>(ciphertext.data()), ciphertext.size()));
    ASSERT_TRUE(clear) << clear.error();
    EXPECT_EQ(std::string(clear->begin(), clear->end()), plaintext);
  }
}

// The source fixes its size when it is opened, and each round rewrites the file afterwards to
// twice or half that size. Reading must end in an error, not in a normal end of data.
TEST(MediaStreams, SourceRefusesAFileThatChangesSizeWhileRead) {
  TempFolder folder;
  const auto path = folder.path / "growing.bin";
  for (std::string change : {"grow", "shrink"}) {
    write(path, std::string(10'000, 'a'));
    // The limit of 1 MiB is far above every size used here, so it cannot be what causes the error.
    auto source = detail::StreamingSource::from_file(path, 1u << 20, "too large");
    ASSERT_TRUE(source) << source.error();
    write(path, std::string(change == "grow" ? 20'000 : 5'000, 'b'));  // the same file, rewritten
    char buffer[4096];
    // Starts at a non-zero count so that the loop is entered; zero stands for the end of the data.
    base::Result<std::size_t> got = std::size_t{1};
    std::uint64_t total = 0;
    while (got && *got > 0) {
      got = (*source)->read(buffer, sizeof buffer);
      if (got) total += *got;
    }
    ASSERT_FALSE(got) << change;
    EXPECT_EQ(got.error(), "the file changed while it was being uploaded");
    EXPECT_LE(total, 10'000u);  // never more than the size announced
  }
}

}  // namespace
}  // namespace tovan::matrix
