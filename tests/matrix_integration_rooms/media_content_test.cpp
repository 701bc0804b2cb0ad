// Media through a signed-in Client: encrypted attachments come back decrypted, and the media
// cache in the store answers a repeated request without the server.

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/secret.h"
#include "matrix/client.h"
#include "matrix/crypto/attachments.h"
#include "matrix/media_content.h"
#include "scenario.h"
#include "tests/support/homeserver.h"

namespace tovan::matrix {
namespace {

namespace json = boost::json;
using scenario::run;

// Gives a test its own directory for the client's store, created with the object and deleted with
// its whole content when the object goes. Tests declare it before the client: locals are destroyed
// in reverse order, so the test lets go of the client before the folder is removed. Pass it by
// reference, since the destructor of a copy would delete the folder while it is still in use.
struct StoreFolder {
  std::filesystem::path path = std::filesystem::temp_directory_path() / test::unique_localpart("tovan-media");
  StoreFolder() { std::filesystem::create_directories(path); }
  ~StoreFolder() { std::filesystem::remove_all(path); }
};

// Registers a new account, opens a store in the folder and logs in; null means one of these steps
// failed. ASSERT macros expand to a bare return and cannot stand in a function that returns a
// value, so EXPECT records the error text, an explicit null return stops the work, and the calling
// test asserts on the pointer.
std::shared_ptr<Client> signed_in_client(const test::Homeserver& server, const StoreFolder& folder) {
  auto account = test::register_user(server, "media");
  EXPECT_TRUE(account) << account.error();
  if (!account) return nullptr;
  auto client = Client::open(server.base_url, folder.path, base::SecretView(std::string_view("store passphrase")));
  EXPECT_TRUE(client) << client.error();
  if (!client) return nullptr;
  auto session = run((*client)->login_password(account->localpart, base::SecretView(std::string_view(account->password)),
                                               "Tovan Chat"));
  EXPECT_TRUE(session) << session.error();
  return session ? *client : nullptr;
}

// MediaUpload takes its body as a string. The iterator pair copies the full length, so zero bytes
// inside the ciphertext do not cut it short.
std::string as_text(const base::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(MediaContent, EncryptedAttachmentIsDecryptedAndCheckedAgainstItsHash) {
  auto server = test::running_homeserver();
  ASSERT_TRUE(server) << server.error();
  StoreFolder folder;
  auto client = signed_in_client(*server, folder);
  ASSERT_TRUE(client);

  const std::string plaintext = "the attachment's secret words";
  // The attachment is put together by hand here, so that the test can later place other bytes
  // under an unchanged key and hash.
  auto attachment = crypto::encrypt_attachment(base::ByteView(
      reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size()));
  ASSERT_TRUE(attachment) << attachment.error();
  auto uri = run(upload_media(client->api(), MediaUpload{"application/octet-stream", as_text(attachment->ciphertext),
                                                         std::nullopt, std::nullopt}));
  ASSERT_TRUE(uri) << uri.error();
  // The content URI exists only after the upload, while the key was made during encryption, so it
  // has to be filled in before the description is built from the key.
  attachment->key.url = uri->text();
  const json::value file = crypto::encrypted_file_object(attachment->key);

  auto source = encrypted_media_source(file);
  ASSERT_TRUE(source) << source.error();
  // False keeps the media cache out of this fetch: the bytes come from the server and are
  // decrypted here.
  auto content = run(fetch_media_content(*client, MediaRequest{*source, std::nullopt}, false));
  ASSERT_TRUE(content) << content.error();
  EXPECT_EQ(*content, plaintext);

  // Other bytes under the same description do not pass the hash; nothing is decrypted.
  auto other = run(upload_media(client->api(), MediaUpload{"application/octet-stream",
                                                           std::string(plaintext.size(), 'x'), std::nullopt,
                                                           std::nullopt}));
  ASSERT_TRUE(other) << other.error();
  // Only the url differs from the valid description, so encrypted_media_source still accepts it
  // and the mismatch comes to light in the fetch.
  json::value forged = file;
  forged.as_object()["url"] = other->text();
  auto forged_source = encrypted_media_source(forged);
  ASSERT_TRUE(forged_source) << forged_source.error();
  auto refused = run(fetch_media_content(*client, MediaRequest{*forged_source, std::nullopt}, false));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The encrypted attachment does not match its hash.");

  // A description whose url is not a content URI is refused before any request.
  json::value web = file;
  web.as_object()["url"] = "https://example.org/file";
  EXPECT_FALSE(encrypted_media_source(web));
}

TEST(MediaContent, EncryptedUploadRoundTrips) {
  auto server = test::running_homeserver();
  ASSERT_TRUE(server) << server.error();
  StoreFolder folder;
  auto client = signed_in_client(*server, folder);
  ASSERT_TRUE(client);

  const std::string plaintext(70'000, 'p');
  // Encrypts, uploads and returns the finished description with its url, the steps the test above
  // takes one by one.
  auto file = run(upload_encrypted_media(client->api(), plaintext));
  ASSERT_TRUE(file) << file.error();
  auto source = encrypted_media_source(*file);
  ASSERT_TRUE(source) << source.error();
  // The server holds ciphertext only.
  auto stored = run(download_media(client->api(), source->uri));
  ASSERT_TRUE(stored) << stored.error();
  // The encryption adds neither padding nor a header: 70,000 plaintext bytes are stored as 70,000
  // different bytes. Equal size and unequal content are therefore checked together.
  EXPECT_EQ(stored->bytes.size(), plaintext.size());
  EXPECT_NE(stored->bytes, plaintext);
  auto content = run(fetch_media_content(*client, MediaRequest{*source, std::nullopt}, true));
  ASSERT_TRUE(content) << content.error();
  EXPECT_EQ(*content, plaintext);
}

TEST(MediaContent, CachedContentIsAnsweredWithoutTheServer) {
  auto server = test::running_homeserver();
  ASSERT_TRUE(server) << server.error();
  StoreFolder folder;
  auto client = signed_in_client(*server, folder);
  ASSERT_TRUE(client);

  auto uri = run(upload_media(client->api(), MediaUpload{"text/plain", "cached words", std::nullopt, std::nullopt}));
  ASSERT_TRUE(uri) << uri.error();
  // One request object serves the whole-file fetches, so that they differ in the cache flag alone.
  const MediaRequest request{plain_media_source(*uri), std::nullopt};
  // This fetch fills the cache. Without it the fetch after logout would have no entry to find.
  auto first = run(fetch_media_content(*client, request, true));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, "cached words");

  // Signed out, the server refuses; the cache still answers.
  ASSERT_TRUE(run(client->logout()));
  // The failure here proves that the session can no longer download, so the success that follows
  // can only come from the store.
  auto uncached = run(fetch_media_content(*client, request, false));
  EXPECT_FALSE(uncached);
  auto cached = run(fetch_media_content(*client, request, true));
  ASSERT_TRUE(cached) << cached.error();
  EXPECT_EQ(*cached, "cached words");
  // A thumbnail is another request: not answered from the whole file's entry.
  auto thumbnail = run(fetch_media_content(*client, MediaRequest{plain_media_source(*uri), ThumbnailRequest{}}, true));
  // With no session left to download through, a cache miss has to end in failure.
  EXPECT_FALSE(thumbnail);
}

// Binary mode keeps line ends untranslated. A file that cannot be opened reads as an empty string,
// which then fails the comparison with the expected content.
std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(MediaContent, EncryptedFileStreamsUpAndDownAndTamperingIsRefusedBeforeDecryption) {
  auto server = test::running_homeserver();
  ASSERT_TRUE(server) << server.error();
  StoreFolder folder;
  auto client = signed_in_client(*server, folder);
  ASSERT_TRUE(client);

  std::string plaintext(3'000'000, '\0');
  // i * 13 alone repeats every 256 bytes; adding i >> 11 moves the pattern on by one every 2,048
  // bytes, so blocks swapped or repeated at that distance are noticed. Byte 0 is 0, while byte
  // 2,048 is 26,624 + 1, which is 1 modulo 256.
  for (std::size_t i = 0; i < plaintext.size(); ++i) plaintext[i] = static_cast<char>(i * 13 + (i >> 11));
  const auto source_path = folder.path / "picture.bin";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the upload reads it.
  std::ofstream(source_path, std::ios::binary).write(plaintext.data(), static_cast<std::streamsize>(plaintext.size()));
  auto file = run(upload_encrypted_media_file(client->api(), source_path, plaintext.size()));
  ASSERT_TRUE(file) << file.error();
  auto source = encrypted_media_source(*file);
  ASSERT_TRUE(source) << source.error();

  // The download has a folder of its own, because the failing cases below check that it is empty
  // and picture.bin would spoil that.
  const auto target = folder.path / "out" / "picture.png";
  std::filesystem::create_directories(target.parent_path());
  auto fetched = run(fetch_media_file(*client, *source, target, MediaLimits{100u << 20, std::chrono::seconds(60)}));
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_EQ(file_text(target), plaintext);
  // Empties the folder again; otherwise the first failing case would find this file and report it
  // as left behind.
  std::filesystem::remove(target);

  // The same description over other bytes, a description of another version or algorithm, and
  // a limit below the size: each fails, and leaves neither the file nor a temporary one.
  auto other = run(upload_media(client->api(), MediaUpload{"application/octet-stream",
                                                           std::string(plaintext.size(), 'x'), std::nullopt, std::nullopt}));
  ASSERT_TRUE(other) << other.error();
  json::value forged = *file;
  forged.as_object()["url"] = other->text();
  json::value old_version = *file;
  old_version.as_object()["v"] = "v1";
  json::value other_algorithm = *file;
  other_algorithm.as_object()["key"].as_object()["alg"] = "A128CTR";
  // A description, the byte limit to fetch it under and the exact error expected. The first three
  // limits are far above the 3,000,000 bytes, so only the description can be at fault; the last
  // case takes the valid description with a limit of 2,999,999.
  struct Case {
    json::value description;
    std::size_t limit;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{
           {forged, 100u << 20, "The encrypted attachment does not match its hash."},
           {old_version, 100u << 20, "The encrypted attachment has an unsupported version."},
           {other_algorithm, 100u << 20, "The encrypted attachment uses an unsupported algorithm."},
           {*file, plaintext.size() - 1, "the server's response exceeds the size limit"},
       }) {
    // The source is built directly instead of through encrypted_media_source, so the altered
    // descriptions reach fetch_media_file unchecked and its own refusals are what is tested.
    auto uri = parse_mxc_uri(c.description.as_object().at("url").as_string());
    ASSERT_TRUE(uri);
    MediaSource raw{*uri, json::serialize(c.description)};
    auto refused = run(fetch_media_file(*client, raw, target, MediaLimits{c.limit, std::chrono::seconds(60)}));
    ASSERT_FALSE(refused) << c.text;
    EXPECT_EQ(refused.error(), c.text);
    EXPECT_TRUE(std::filesystem::is_empty(target.parent_path())) << c.text;
  }
}

}  // namespace
}  // namespace tovan::matrix
