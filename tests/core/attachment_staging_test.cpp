/*
 * Runs attachment staging against a real Application and account vault inside one temporary folder
 * per test. The fixture opens the vault, puts the account into the application and sets the epoch
 * that staging calls have to name. Tests stage a picked file or pasted bytes, then read the sealed
 * file back through the vault lock or ask for it as an image. Refusals are compared by their exact
 * text, so a reworded message in the staging code has to be changed here too.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>

#include "base/uuid.h"
#include "core/account.h"
#include "core/application.h"
#include "core/attachment_staging.h"
#include "core/images.h"
#include "tests/support/memory_credential_store.h"

namespace tovan::core {
namespace {

namespace json = boost::json;

// Fails every request, so a staging test can only pass if the staging code gets by without an
// answer from the bridge.
class IdleBridge final : public bridge::MatrixBridge {
 public:
  base::Result<json::value> command(std::string_view, json::value) override { return base::fail("idle bridge"); }
  base::Result<std::vector<json::value>> wait_events(std::uint64_t, std::uint32_t) override {
    return base::fail("idle bridge");
  }
  base::Result<json::value> send_durable(json::value, std::optional<base::Bytes>) override {
    return base::fail("idle bridge");
  }
};

// An application with a signed-in account (epoch 1) whose vault lives in a fresh folder.
struct Staging : ::testing::Test {
  // Must stay declared before app, whose initializer builds its config and data paths from it. The
  // new UUID gives each test its own folder.
  std::filesystem::path root = std::filesystem::temp_directory_path() /
                               ("tovan-staging-" + base::create_uuid_v4()->to_simple());
  std::shared_ptr<Application> app = Application::create(root / "config", root / "data", std::make_shared<testing::MemoryCredentialStore>(),
                                                         std::make_shared<IdleBridge>());
  std::shared_ptr<Account> account;

  void SetUp() override {
    auto vault = open_account_vault(root / "vaults", "account context",
                                    base::SecretView(std::string_view("store passphrase")));
    ASSERT_TRUE(vault) << vault.error();
    std::filesystem::create_directories(vault->folder);
    account = std::make_shared<Account>(Session{"a", "@u:h", "https://h/", "D"}, std::move(*vault), 1);
    // Has to equal the 1 given to the account above and passed by the tests, or staging answers
    // that the active account changed.
    app->epoch.store(1);
    ASSERT_TRUE(app->account.with([&](std::shared_ptr<Account>& slot) { slot = account; }));
  }
  void TearDown() override { std::filesystem::remove_all(root); }

  std::filesystem::path write_file(const std::string& name, const std::string& bytes) {
    const auto path = root / "picked" / name;
    std::filesystem::create_directories(path.parent_path());
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes it
    // before the path is used.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::size_t staged_files() {
    const auto folder = account->vault.with([](AccountVault& v) { return v.folder; });
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(*folder)) n += entry.path().extension() == ".attachment";
    return n;
  }
  std::string staged_plaintext(const json::object& record) {
    auto id = base::parse_uuid(record.at("id").as_string());
    auto bytes = account->vault.with([&](AccountVault& v) { return read_staged_attachment(v, *id); });
    EXPECT_TRUE(bytes) << bytes.error();
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
  }
};

// Borrows the characters without copying them. A temporary, as in view("x"), lives until the call
// it is passed to has returned, but no longer.
base::ByteView view(const std::string& text) {
  return base::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Encodes a real one-pixel PNG, then overwrites its declared size. After the 8-byte signature and
// the first chunk's length and type, the width is at bytes 16 to 19 and the height at 20 to 23,
// highest byte first: 8000 becomes 00 00 1F 40. The pixels and the checksum stay as encoded, so
// only a check that reads just the header can accept the result.
std::string png_claiming(std::uint32_t width, std::uint32_t height) {
  Image image;
  image.width = image.height = 1;
  image.channels = 3;
  image.pixels = {1, 2, 3};
  std::string png = *encode_png(image);
  for (int i = 0; i < 4; ++i) {
    png[16 + i] = static_cast<char>(width >> (24 - 8 * i));
    png[20 + i] = static_cast<char>(height >> (24 - 8 * i));
  }
  return png;
}

// The length is explicit because the bytes contain zeros, and a plain string constructor would
// stop after seven. Thirteen covers the six-byte signature and the seven-byte screen descriptor.
const std::string kGif("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 13);

// Folds success and failure into one comparable text: a PNG record reads "image/png 0", a refusal
// is its error message.
std::string text_of(const base::Result<json::object>& record) {
  if (!record) return record.error();
  return std::string(record->at("contentType").as_string()) + " " + std::to_string(record->at("kind").as_int64());
}

// The type comes from the extension, in whatever case, and not from the content: these bytes are
// no JPEG.
TEST_F(Staging, FileBecomesAnEncryptedStagedAttachmentWithItsRecord) {
  const auto path = write_file("Photo.JPEG", "not really a photo");
  auto record = stage_attachment_file(*app, path, 1);
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->size(), 6u);
  EXPECT_EQ(record->at("contentType"), "image/jpeg");
  EXPECT_EQ(record->at("kind"), 0);
  EXPECT_EQ(record->at("fileName"), "Photo.JPEG");
  EXPECT_EQ(record->at("localPath").as_string(), path.string());
  EXPECT_EQ(record->at("sizeBytes"), 18);
  EXPECT_EQ(record->at("id").as_string().size(), 36u);
  EXPECT_EQ(staged_plaintext(*record), "not really a photo");
  // The file in the vault folder holds no plaintext.
  auto id = base::parse_uuid(record->at("id").as_string());
  const auto staged = account->vault.with([&](AccountVault& v) { return staged_attachment_path(v, *id); });
  std::ifstream in(*staged, std::ios::binary);
  const std::string sealed((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(sealed.find("photo"), std::string::npos);

  // Only what follows the last dot counts, so tar.gz is looked up as gz. A name without a dot is
  // looked up whole, which makes a file called png an image.
  EXPECT_EQ(text_of(stage_attachment_file(*app, write_file("archive.tar.gz", "x"), 1)), "application/octet-stream 3");
  EXPECT_EQ(text_of(stage_attachment_file(*app, write_file("png", "x"), 1)), "image/png 0");
  EXPECT_EQ(text_of(stage_attachment_file(*app, write_file("ends.", "x"), 1)), "application/octet-stream 3");
  EXPECT_EQ(text_of(stage_attachment_file(*app, root / "picked" / "..", 1)), "Invalid attachment filename");
}

TEST_F(Staging, OversizedFileAndOtherEpochsStageNothing) {
  const auto big = root / "picked" / "big.bin";
  std::filesystem::create_directories(big.parent_path());
  // resize_file needs an existing file. Growing it sets the length, 100 * 1024 * 1024 + 1, without
  // the test writing that many bytes.
  std::ofstream(big).close();
  std::filesystem::resize_file(big, 104'857'601);
  EXPECT_EQ(text_of(stage_attachment_file(*app, big, 1)), "Persistent attachments are limited to 100 MB each");
  EXPECT_EQ(text_of(stage_attachment_file(*app, write_file("a.txt", "x"), 0)), "The active account changed");
  EXPECT_EQ(text_of(stage_pasted_attachment(*app, "a.txt", view("x"), 2)), "The active account changed");
  EXPECT_EQ(staged_files(), 0u);
  // The epoch stays 1 and still matches, so the refusal that follows comes from the empty slot
  // alone.
  ASSERT_TRUE(app->account.with([](std::shared_ptr<Account>& slot) { slot.reset(); }));
  EXPECT_EQ(text_of(stage_attachment_file(*app, write_file("a.txt", "x"), 1)), "Restore or sign in first");
}

TEST_F(Staging, PastedBytesAreCheckedByNameAndImageHeader) {
  struct Case {
    std::string name, bytes, outcome;
  };
  // Rows sit on both sides of each limit: 8000 * 5000 is exactly 40 million pixels and passes,
  // 8001 * 5000 is 40,005,000 and fails; a name of 255 bytes passes, 256 fails. C2 85 is a control
  // character in UTF-8, and FF is never valid UTF-8. The literal is split after \x85 because the b
  // would otherwise join the escape.
  for (const auto& c : std::vector<Case>{
           {"image.png", kGif, "image/png 0"},  // any known image passes, whatever the name says
           {"image.png", "random bytes", "Unsupported image"},
           {"data.bin", "random bytes", "application/octet-stream 3"},
           {"big.png", png_claiming(8000, 5000), "image/png 0"},
           {"bigger.png", png_claiming(8001, 5000), "Images are limited to 40 million pixels"},
           {std::string(255, 'n'), "x", "application/octet-stream 3"},
           {"..", "x", "application/octet-stream 3"},
           {std::string(256, 'n'), "x", "Invalid attachment filename"},
           {"", "x", "Invalid attachment filename"},
           {"a/b.txt", "x", "Invalid attachment filename"},
           {"a\\b.txt", "x", "Invalid attachment filename"},
           {"a\tb.txt", "x", "Invalid attachment filename"},
           {"a\xC2\x85" "b.txt", "x", "Invalid attachment filename"},
           {"a\xFF.txt", "x", "Invalid attachment filename"},
       }) {
    EXPECT_EQ(text_of(stage_pasted_attachment(*app, c.name, view(c.bytes), 1)), c.outcome) << c.name;
  }
  auto record = stage_pasted_attachment(*app, "clip.gif", view(kGif), 1);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->at("localPath"), "");
  EXPECT_EQ(record->at("sizeBytes"), static_cast<std::int64_t>(kGif.size()));
  EXPECT_EQ(staged_plaintext(*record), kGif);
}

TEST_F(Staging, StagedImagesAreReadBackOnlyWhenTheyAreImages) {
  auto gif = stage_pasted_attachment(*app, "clip.gif", view(kGif), 1);
  ASSERT_TRUE(gif);
  auto id = base::parse_uuid(gif->at("id").as_string());
  // Braces and capitals change the text but not the UUID, so the lookup must go by the parsed
  // value.
  std::string upper = "{" + id->to_string() + "}";
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto bytes = load_attachment_image(*app, upper, 1);
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), kGif);

  // A BMP passes the paste check under an image name, but is not shown.
  std::string bmp(54 + 4, '\0');
  // A one-pixel BMP: 14 bytes of file header and 40 of info header put the pixels at 54, and one
  // 24-bit pixel is padded to a row of 4. The fields are little-endian, so setting their low bytes
  // is enough.
  bmp[0] = 'B', bmp[1] = 'M', bmp[10] = 54, bmp[14] = 40, bmp[18] = 1, bmp[22] = 1, bmp[26] = 1, bmp[28] = 24;
  auto staged_bmp = stage_pasted_attachment(*app, "shot.png", view(bmp), 1);
  ASSERT_TRUE(staged_bmp) << staged_bmp.error();
  auto shown = load_attachment_image(*app, staged_bmp->at("id").as_string(), 1);
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error(), "Unsupported image format");

  auto text = stage_pasted_attachment(*app, "notes.txt", view("hello"), 1);
  ASSERT_TRUE(text);
  EXPECT_EQ(load_attachment_image(*app, text->at("id").as_string(), 1).error(), "Unsupported image format");
  EXPECT_EQ(load_attachment_image(*app, "not-a-uuid", 1).error(), "Invalid attachment ID");
  EXPECT_EQ(load_attachment_image(*app, base::create_uuid_v4()->to_string(), 1).error(),
            "Staged attachment is no longer available");
  EXPECT_EQ(load_attachment_image(*app, gif->at("id").as_string(), 7).error(), "The active account changed");
}

TEST_F(Staging, OpenConversationIsRequiredForDrops) {
  struct Case {
    bool chat;
    std::optional<std::string> room;
    std::string outcome;
  };
  // The first row has a room but no open chat, so the chat flag counts even when a room is set. On
  // success the text joins the epoch from SetUp and the room ID.
  for (const auto& c : std::vector<Case>{
           {false, "!r:h", "Open a conversation before adding attachments"},
           {true, std::nullopt, "Choose a conversation before adding attachments"},
           {true, "!r:h", "1 !r:h"},
       }) {
    ASSERT_TRUE(app->view.with([&](ViewState& v) {
      v.chat = c.chat;
      v.room_id = c.room;
    }));
    auto target = require_open_conversation(*app);
    EXPECT_EQ(target ? std::to_string(target->first) + " " + target->second : target.error(), c.outcome);
  }
}

}  // namespace
}  // namespace tovan::core
