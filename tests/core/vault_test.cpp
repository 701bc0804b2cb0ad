/*
 * Exercises the encrypted account vault: its features and history documents and its staged
 * attachments. Opening derives a key from the passphrase and the account context, then decrypts
 * the documents found in a folder named after that context, or supplies defaults where there are
 * none. Writing seals a document or attachment into an envelope bound to its purpose, and
 * reopening must give the same content back. The tests also build or open envelopes by hand to pin
 * down the file format. When something does not match, the error text is checked and, in many
 * cases, that the stored bytes are unchanged.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "core/vault.h"
#include "tests/support/test_folder.h"

namespace tovan::core {
namespace {

using testing::TestFolder;

// The NUL is appended as a character because a plain string literal would end at it and lose the
// device part.
const std::string kContext = std::string("@alice:example.org") + '\0' + "DEVICEID";
// One text serves a wrong passphrase, a wrong context and damaged bytes, since authenticated
// decryption cannot tell them apart.
constexpr std::string_view kAuthFailed =
    "Vault authentication failed; check the original account/device and passphrase. Files preserved.";

base::SecretView passphrase(std::string_view text) { return base::SecretView(text); }

template <typename T>
std::string error_of(const base::Result<T>& result) {
  // Success becomes "<ok>", so an operation that should have failed shows up as a readable
  // mismatch in the comparison.
  return result ? std::string("<ok>") : result.error();
}

// The default context and passphrase are shared, so a second call on the same parent derives the
// same key and reopens what the first vault wrote.
AccountVault open_or_die(const std::filesystem::path& parent, std::string_view context = kContext,
                         std::string_view pass = "correct horse") {
  auto vault = open_account_vault(parent, context, passphrase(pass));
  EXPECT_TRUE(vault) << vault.error();
  return std::move(*vault);
}

// Takes the result without checking it, so pass only valid literals. The tests use both the dashed
// and the undashed form.
base::Uuid uuid(std::string_view text) { return *base::parse_uuid(text); }

TEST(Vault, OpeningAnEmptyFolderGivesDefaultsAndCreatesNothing) {
  TestFolder root;
  auto vault = open_or_die(root.path() / "encrypted-features");
  EXPECT_TRUE(base::json_equal(
      vault.features,
      boost::json::parse(R"({"version":1,"drafts":{},"draftEmoji":{},"outbox":{},"saved":[],"settings":{},)"
                         R"("notificationModes":{},"emojiUsage":{}})")));
  EXPECT_TRUE(base::json_equal(
      vault.history,
      boost::json::parse(R"({"version":1,"history":{},"relations":{},"cursors":{},"completeRooms":[]})")));
  // The folder name is the SHA-256 of the context in hex, so the account and device do not appear
  // in the path.
  EXPECT_EQ(vault.folder,
            root.path() / "encrypted-features" / base::hex_encode(base::sha256(std::string_view(kContext))));
  // Not even the parent folder is made by opening; folders appear with the first write.
  EXPECT_TRUE(testing::entries_below(root.path()).empty());
}

// A kill while the vault wrote a document leaves the writer's temporary file in
// the vault folder; the next open removes it and keeps everything else. An open
// that fails authentication removes nothing.
TEST(Vault, OpeningRemovesTemporaryFilesAKilledWriteLeftAndNothingElse) {
  TestFolder root;
  auto vault = open_or_die(root.path());
  // A real document is needed here: in an empty vault there is nothing to authenticate, and the
  // wrong passphrase below would be accepted.
  ASSERT_TRUE(write_encrypted_json(vault, "vault.bin", "vault", vault.features));
  // A leftover is ".tmp" followed by exactly six letters or digits, and nothing else.
  const std::vector<std::string> leftovers{".tmpQ7xZ2a", ".tmp9ABCde"};
  // Each name misses that pattern in one way: five characters, seven characters, an underscore,
  // ".tmp" at the end, and text in front of ".tmp".
  const std::vector<std::string> others{".tmpQ7xZ2", ".tmpQ7xZ2aa", ".tmp_7xZ2a", "Q7xZ2a.tmp", "notes.tmpQ7xZ2a"};
  for (const auto& name : leftovers) ASSERT_TRUE(base::write_file_atomic(vault.folder / name, std::string_view("half")));
  for (const auto& name : others) ASSERT_TRUE(base::write_file_atomic(vault.folder / name, std::string_view("keep")));
  // Authentication has to come before the cleanup, so that someone with the wrong passphrase
  // changes nothing in the folder.
  EXPECT_FALSE(open_account_vault(root.path(), kContext, passphrase("wrong horse")));
  for (const auto& name : leftovers) EXPECT_TRUE(std::filesystem::exists(vault.folder / name)) << "a refused open keeps " << name;
  auto reopened = open_or_die(root.path());
  EXPECT_TRUE(base::json_equal(reopened.features, vault.features));
  for (const auto& name : leftovers) EXPECT_FALSE(std::filesystem::exists(vault.folder / name)) << name;
  for (const auto& name : others) EXPECT_EQ(*base::read_file(vault.folder / name), "keep") << name;
  EXPECT_TRUE(std::filesystem::exists(vault.folder / "vault.bin"));
}

TEST(Vault, BlankPassphraseIsRefused) {
  TestFolder root;
  // The last entry is the UTF-8 form of U+3000, the ideographic space, so blank means Unicode
  // white space and not only the ASCII kind.
  for (std::string_view blank : {"", " ", "\t\n", "\xE3\x80\x80"}) {
    EXPECT_EQ(error_of(open_account_vault(root.path(), kContext, passphrase(blank))),
              "The existing account store passphrase is required");
  }
}

TEST(Vault, DocumentsRoundTripInEnvelopes) {
  TestFolder root;
  auto vault = open_or_die(root.path());
  vault.features.as_object()["drafts"] = boost::json::parse(R"({"!room:h":{"text":"hi \u00e9"}})");
  vault.history.as_object()["completeRooms"] = boost::json::parse(R"(["!room:h"])");
  ASSERT_TRUE(write_encrypted_json(vault, "vault.bin", "vault", vault.features));
  ASSERT_TRUE(write_encrypted_json(vault, "history.bin", "history", vault.history));

  const auto file = testing::read_bytes(vault.folder / "vault.bin");
  ASSERT_GE(file.size(), 29u);
  EXPECT_EQ(file[0], '\x01');
  // The 29 bytes are 1 for the version, 12 for the nonce and 16 for the tag. GCM adds no padding,
  // so the ciphertext is as long as the compact JSON.
  EXPECT_EQ(file.size(), 29 + base::write_compact(vault.features).size());
  // Only the owner may read or write the file, or enter the folder.
  EXPECT_EQ(testing::mode_of(vault.folder / "vault.bin"), 0600u);
  EXPECT_EQ(testing::mode_of(vault.folder), 0700u);

  auto reopened = open_or_die(root.path());
  EXPECT_TRUE(base::json_equal(reopened.features, vault.features));
  EXPECT_TRUE(base::json_equal(reopened.history, vault.history));

  // Every write draws a new nonce.
  ASSERT_TRUE(write_encrypted_json(vault, "vault.bin", "vault", vault.features));
  EXPECT_NE(testing::read_bytes(vault.folder / "vault.bin"), file);
}

TEST(Vault, KeyIsHkdfOfThePassphraseWithTheContextAsSalt) {
  TestFolder root;
  // The spaces around the passphrase are part of it: the key is computed below from the same
  // untrimmed text.
  auto vault = open_or_die(root.path(), kContext, " spaced ");
  ASSERT_TRUE(write_encrypted_json(vault, "vault.bin", "vault", vault.features));

  // Computed here step by step: files must stay readable by every build.
  const std::string salt = std::string("TovanChat.FeatureVault.v1") + '\0' + kContext;
  // The extract step of HKDF: the salt is the HMAC key and the passphrase is the message.
  const auto prk = base::hmac_sha256(base::as_bytes(salt), base::as_bytes(" spaced "));
  // The expand step: the info text followed by the block counter 1. One SHA-256 block gives 32
  // bytes, exactly an AES-256 key, so no second block is needed.
  const auto key = base::hmac_sha256(prk, base::as_bytes(std::string("vaultkey") + '\x01'));
  AccountVault independent;
  // The context field holds the label, a NUL and the account context, not the account context
  // alone. Decryption puts it into the associated data, so a bare context would fail here.
  independent.context = salt;
  independent.key = base::Secret::from_bytes(key);
  const auto file = testing::read_bytes(vault.folder / "vault.bin");
  auto plaintext = decrypt_envelope(independent, base::as_bytes(file), "vault");
  ASSERT_TRUE(plaintext) << plaintext.error();
  EXPECT_EQ(base::to_string(*plaintext), base::write_compact(vault.features));
}

TEST(Vault, EnvelopeIsVersionNonceTagCiphertextWithContextAndPurposeBound) {
  TestFolder root;
  auto vault = open_or_die(root.path());
  const std::string plaintext = R"({"version":1})";
  auto envelope = encrypt_envelope(vault, base::as_bytes(plaintext), "history");
  ASSERT_TRUE(envelope) << envelope.error();
  ASSERT_EQ(envelope->size(), 29 + plaintext.size());
  EXPECT_EQ((*envelope)[0], 0x01);

  // Opened with the bare cipher: nonce at 1, tag at 13, ciphertext from 29;
  // associated data = label, NUL, account context, NUL, purpose.
  const base::ByteView bytes(*envelope);
  // The envelope stores the tag before the ciphertext, while the cipher call expects it after.
  // Bytes 13 to 28 are therefore moved behind the bytes from 29 on.
  base::Bytes sealed(bytes.begin() + 29, bytes.end());
  sealed.insert(sealed.end(), bytes.begin() + 13, bytes.begin() + 29);
  const std::string aad = std::string("TovanChat.FeatureVault.v1") + '\0' + kContext + '\0' + "history";
  auto opened = base::aes256_gcm_decrypt(vault.key.reveal_bytes(), bytes.subspan(1, 12), sealed, base::as_bytes(aad));
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(base::to_string(*opened), plaintext);
}

TEST(Vault, AnyMismatchFailsAuthenticationAndKeepsTheFiles) {
  TestFolder root;
  auto vault = open_or_die(root.path(), kContext, " pw ");
  ASSERT_TRUE(write_encrypted_json(vault, "vault.bin", "vault", vault.features));
  ASSERT_TRUE(write_encrypted_json(vault, "history.bin", "history", vault.history));
  const auto good = testing::read_bytes(vault.folder / "vault.bin");

  // Another passphrase (also the trimmed one) or another account context.
  EXPECT_EQ(error_of(open_account_vault(root.path(), kContext, passphrase("pw"))), kAuthFailed);
  // Nothing is stored for this account yet, so the open succeeds and serves to learn its folder
  // name. The copy then places the first account's files there.
  auto other_context = open_or_die(root.path(), "@bob:example.org", " pw ");
  std::filesystem::copy(vault.folder, other_context.folder);
  EXPECT_EQ(error_of(open_account_vault(root.path(), "@bob:example.org", passphrase(" pw "))), kAuthFailed);

  // A flipped byte anywhere after the version byte: nonce, tag or ciphertext.
  for (std::size_t offset : {std::size_t{1}, std::size_t{12}, std::size_t{13}, std::size_t{28}, std::size_t{29},
                             good.size() - 1}) {
    auto damaged = good;
    damaged[offset] = static_cast<char>(damaged[offset] ^ 0x01);
    testing::write_bytes(vault.folder / "vault.bin", damaged);
    EXPECT_EQ(error_of(open_account_vault(root.path(), kContext, passphrase(" pw "))), kAuthFailed) << offset;
    // A refused open leaves even a damaged file as it is, so it can still be recovered by other
    // means.
    EXPECT_EQ(testing::read_bytes(vault.folder / "vault.bin"), damaged);
  }

  // The purpose is bound in: history.bin renamed to vault.bin does not open.
  std::filesystem::rename(vault.folder / "history.bin", vault.folder / "vault.bin");
  EXPECT_EQ(error_of(open_account_vault(root.path(), kContext, passphrase(" pw "))), kAuthFailed);
}

TEST(Vault, DamagedOrForeignFilesAreReportedAndPreserved) {
  TestFolder root;
  auto vault = open_or_die(root.path());
  // Seals any text with the vault's real key, so authentication passes and the checks behind it
  // are reached.
  auto sealed = [&](std::string_view plaintext) {
    return base::to_string(*encrypt_envelope(vault, base::as_bytes(plaintext), "vault"));
  };
  struct Case {
    std::string file;
    std::string_view text;
  };
  // The rows follow the order of the checks: envelope size and version byte, then JSON syntax,
  // then the document's version. 28 bytes is one short of the smallest envelope, while an empty
  // plaintext makes a valid one of 29 that fails only as JSON. The version must be the integer 1,
  // so 1.0 is refused.
  for (const auto& [file, text] : std::initializer_list<Case>{
           {std::string("\x01short", 6), "Invalid vault envelope; original preserved"},
           {std::string(28, '\x01'), "Invalid vault envelope; original preserved"},
           {std::string("\x02") + sealed("{}").substr(1), "Invalid vault envelope; original preserved"},
           {sealed(""), "Invalid encrypted JSON; original preserved"},
           {sealed("{\"version\":1"), "Invalid encrypted JSON; original preserved"},
           {sealed(R"({"version":2})"), "Unsupported feature vault version; original preserved"},
           {sealed(R"({"version":1.0})"), "Unsupported feature vault version; original preserved"},
           {sealed(R"({"drafts":{}})"), "Unsupported feature vault version; original preserved"},
           {sealed("[1]"), "Unsupported feature vault version; original preserved"}}) {
    testing::write_bytes(vault.folder / "vault.bin", file);
    EXPECT_EQ(error_of(open_account_vault(root.path(), kContext, passphrase("correct horse"))), text);
    EXPECT_EQ(testing::read_bytes(vault.folder / "vault.bin"), file);
  }
  EXPECT_EQ(sealed("").size(), 29u);
}

TEST(Vault, UnreadableFileGivesTheSystemText) {
  TestFolder root;
  auto vault = open_or_die(root.path());
  // A directory under the file's name exists but cannot be read. This must not be taken for a
  // missing file, which would quietly give an empty history.
  std::filesystem::create_directories(vault.folder / "history.bin");
  EXPECT_EQ(error_of(open_account_vault(root.path(), kContext, passphrase("correct horse"))), "Is a directory");
}

TEST(StagedAttachment, SameDataIsStoredOnceOtherDataIsRefused) {
  TestFolder root;
  auto vault = open_or_die(root.path());
  const auto id = uuid("0f8fad5b-d9cb-469f-a165-70867728950e");
  const std::string data = "\x89PNG picture bytes";
  auto stored = write_staged_attachment(vault, id, base::as_bytes(data));
  ASSERT_TRUE(stored) << stored.error();
  // The result counts the plaintext bytes, not the 29 bytes that the envelope adds on disk.
  EXPECT_EQ(*stored, data.size());
  // The file name is the identity in hex without its dashes.
  const auto path = vault.folder / "0f8fad5bd9cb469fa16570867728950e.attachment";
  const auto first = testing::read_bytes(path);
  ASSERT_EQ(first.size(), 29 + data.size());

  // A repeated write with the same data succeeds, so a caller can retry without knowing whether
  // the first attempt got through.
  auto again = write_staged_attachment(vault, id, base::as_bytes(data));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, data.size());
  EXPECT_EQ(testing::read_bytes(path), first);  // not rewritten (a rewrite draws a new nonce)

  std::string other = data;
  // Only the last byte changes and the length stays, so comparing sizes would not notice the
  // difference.
  other.back() = 'X';
  EXPECT_EQ(error_of(write_staged_attachment(vault, id, base::as_bytes(other))),
            "Staged attachment identity was reused");
  EXPECT_EQ(testing::read_bytes(path), first);

  auto read = read_staged_attachment(vault, id);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(base::to_string(*read), data);
}

TEST(StagedAttachment, PurposeIsTheAttachmentIdentity) {
  TestFolder root;
  auto vault = open_or_die(root.path());
  const auto id = uuid("11111111111141118111111111111111");
  const auto other = uuid("22222222222242228222222222222222");
  ASSERT_TRUE(write_staged_attachment(vault, id, base::as_bytes(std::string_view("data"))));
  // The copy is intact and under the same key, but its envelope is bound to the first identity, so
  // it does not open under the second.
  std::filesystem::copy_file(staged_attachment_path(vault, id), staged_attachment_path(vault, other));
  EXPECT_EQ(error_of(read_staged_attachment(vault, other)), kAuthFailed);
}

TEST(StagedAttachment, LimitIsOneHundredMebibytes) {
  TestFolder root;
  auto vault = open_or_die(root.path());
  // One byte over the limit is refused before a file exists; after pop_back() the data is exactly
  // at the limit, which is allowed.
  std::string data(kMaxStagedAttachmentBytes + 1, 'a');
  const auto id = uuid("33333333333343338333333333333333");
  EXPECT_EQ(error_of(write_staged_attachment(vault, id, base::as_bytes(data))),
            "Persistent attachments are limited to 100 MB each");
  EXPECT_FALSE(std::filesystem::exists(staged_attachment_path(vault, id)));
  data.pop_back();
  auto stored = write_staged_attachment(vault, id, base::as_bytes(data));
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(*stored, kMaxStagedAttachmentBytes);
}

TEST(StagedAttachment, CopyComparesContentWhenTheIdentityIsReused) {
  TestFolder root;
  auto vault = open_or_die(root.path());
  const auto id = uuid("44444444444444448444444444444444");
  const auto source = root.path() / "picture.png";
  testing::write_bytes(source, "first content");
  auto copied = copy_staged_attachment(vault, id, source);
  ASSERT_TRUE(copied) << copied.error();
  // "first content" is 13 bytes long, and so is the replacement text used further down.
  EXPECT_EQ(*copied, 13u);
  const auto staged = testing::read_bytes(staged_attachment_path(vault, id));

  auto again = copy_staged_attachment(vault, id, source);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, 13u);
  EXPECT_EQ(testing::read_bytes(staged_attachment_path(vault, id)), staged);

  // Same length, other bytes: not the same attachment.
  testing::write_bytes(source, "other content");
  EXPECT_EQ(error_of(copy_staged_attachment(vault, id, source)), "Staged attachment identity was reused");
  EXPECT_EQ(testing::read_bytes(staged_attachment_path(vault, id)), staged);

  // A source that cannot be opened gives the system's own text, even though a staged copy already
  // exists under this identity.
  EXPECT_EQ(error_of(copy_staged_attachment(vault, id, root.path() / "missing.png")), "No such file or directory");
  auto read = read_staged_attachment(vault, id);
  ASSERT_TRUE(read);
  EXPECT_EQ(base::to_string(*read), "first content");
}

TEST(StagedAttachment, CopyReadsFilesWhoseSizeIsNotKnownAhead) {
  TestFolder root;
  auto vault = open_or_die(root.path());
  // The system reports a size of 0 for these; their content is read as it comes.
  const auto id = uuid("66666666666646668666666666666666");
  const auto expected = testing::read_bytes("/proc/version");
  ASSERT_FALSE(expected.empty());
  auto copied = copy_staged_attachment(vault, id, "/proc/version");
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(*copied, expected.size());
  auto read = read_staged_attachment(vault, id);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(base::to_string(*read), expected);

  const auto endless = uuid("77777777777747778777777777777777");
  // This device never ends, so the limit has to be applied while reading; a check of the reported
  // size would let it through. Nothing may remain under the identity afterwards.
  EXPECT_EQ(error_of(copy_staged_attachment(vault, endless, "/dev/zero")), "Attachment grew beyond the size limit");
  EXPECT_FALSE(std::filesystem::exists(staged_attachment_path(vault, endless)));
}

TEST(StagedAttachment, LoadRefusesMoreThanTheLimit) {
  TestFolder root;
  auto vault = open_or_die(root.path());
  const auto id = uuid("55555555555545558555555555555555");
  // A missing attachment has a text of its own here, not the system's message about a missing
  // file.
  EXPECT_EQ(error_of(load_staged_attachment(vault, id, 100)), "Staged attachment is no longer available");
  ASSERT_TRUE(write_staged_attachment(vault, id, base::as_bytes(std::string(100, 'p'))));
  // The limit is inclusive and counts plaintext: 100 bytes load with a limit of 100 although the
  // file holds 129, and a limit of 99 refuses them.
  auto loaded = load_staged_attachment(vault, id, 100);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->size(), 100u);
  EXPECT_EQ(error_of(load_staged_attachment(vault, id, 99)), "Attachment exceeds the preview size limit");
}

}  // namespace
}  // namespace tovan::core
