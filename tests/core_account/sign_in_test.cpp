/*
 * Checks signing in and the commit that turns a Matrix login into a saved account. A sign-in
 * checks the homeserver, stores a passphrase in the pending credential and reads it back, then
 * calls login on the bridge. The commit writes the journal, the marker, the account's credential
 * and the session file, in that order, and then clears the journal and the marker. One passphrase
 * runs through it all: it opens the journal, goes out with the login and ends in the account's
 * credential. Tests stop the commit with KeyringStore's hooks or with a folder put where a file
 * belongs, and expect a later account operation to finish it from the journal.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <regex>

#include "base/base64.h"
#include "tests/core_account/account_fixture.h"

namespace tovan::testing {
namespace {

namespace json = boost::json;

// The hooks and peek() of KeyringStore take these full targets, while read_secrets and
// write_secrets take only the part after the slash. Both must match the names that the AccountTest
// constructor forgets, or entries would pass from one test to the next.
constexpr std::string_view kPendingTarget = "TovanChat.Matrix/TovanChat.PendingLogin";
constexpr std::string_view kAliceTarget = "TovanChat.Matrix/@alice:example.org";

// Fixture whose bridge accepts a login from the start. restart() puts a new bridge in place, so a
// test that signs in after it has to call answer_login() again.
class SignIn : public AccountTest {
 public:
  SignIn() { answer_login(); }

  // Also lifts a failure set earlier with bridge->fail("login", ...), which lets a test refuse one
  // login and accept the next.
  void answer_login(std::string_view result = R"({"userId":"@alice:example.org","deviceId":"ALICEDEVICE",
      "recoveryKeyRequired":false,"accessToken":"access-1","refreshToken":"refresh-1"})") {
    bridge->answer("login", json_of(result));
  }
  base::Result<json::object> sign_in(std::string_view homeserver = "HTTPS://Example.ORG:443",
                                     std::string_view user = "alice") {
    return core::sign_in_account(*app, homeserver, user, base::SecretView(std::string_view("secret password")));
  }
  // Counts login calls only, from 0. It reads the bridge's record, so it has to be called before
  // restart() or clear_calls().
  std::string sent_passphrase(std::size_t login_call = 0) {
    std::size_t seen = 0;
    for (const auto& call : bridge->calls()) {
      if (call.name != "login") continue;
      if (seen++ == login_call) return std::string(call.payload.at("storePassphrase").as_string());
    }
    return "";
  }
  // The journal document, opened with the pending credential's passphrase.
  json::value journal() {
    // Failures throw because the ASSERT macros work only in functions that return void. The
    // pending credential has to outlive the commit for this to work, since even a cleared journal
    // is still encrypted with its passphrase.
    auto pending = credentials->read_secrets("TovanChat.PendingLogin");
    if (!pending || !pending->has_value()) throw std::runtime_error("no pending credential");
    auto vault = core::open_account_vault(data() / core::kLoginJournalFolder, core::kLoginJournalContext,
                                          *(*pending)->store_passphrase);
    if (!vault) throw std::runtime_error(vault.error());
    return vault->features;
  }
  // What a committed sign-in leaves.
  void expect_committed(std::string_view passphrase, std::string_view marker = R"({"pending":false})") {
    // Session, credential, marker and journal are read back from disk and keyring, so the check
    // holds after a restart as well. A failed ASSERT leaves only this helper, and the calling test
    // goes on.
    auto session = core::load_current_session(config());
    ASSERT_TRUE(session && session->has_value());
    EXPECT_EQ(**session, (core::Session{"@alice:example.org", "@alice:example.org", "https://example.org/",
                                        "ALICEDEVICE"}));
    auto secrets = credentials->read_secrets("@alice:example.org");
    ASSERT_TRUE(secrets && secrets->has_value()) << text_of(secrets);
    EXPECT_EQ((*secrets)->access_token.reveal_text(), "access-1");
    ASSERT_TRUE((*secrets)->store_passphrase.has_value());
    EXPECT_EQ((*secrets)->store_passphrase->reveal_text(), passphrase);
    EXPECT_EQ(json::serialize(config_json("pending-login.json").value_or("none")), marker);
    // Clearing sets the entry to null and keeps the journal itself, so it must still open here.
    EXPECT_TRUE(journal().at("pendingLogin").is_null());
    // The slot in memory holds a login whose commit is not finished; it has to be empty once
    // everything is written.
    EXPECT_FALSE(app->pending_login.with([](auto& slot) { return slot.has_value(); }).value());
  }
};

TEST_F(SignIn, CommitsTheAccountAndStartsSync) {
  auto snapshot = sign_in();
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ(bridge->names(), (std::vector<std::string>{"login", "startSync"}));
  const auto calls = bridge->calls();
  const auto& login = calls[0].payload;
  EXPECT_EQ(login.at("homeserver"), json::value("HTTPS://Example.ORG:443"));  // the text as typed
  EXPECT_EQ(login.at("userId"), json::value("alice"));
  EXPECT_EQ(login.at("password"), json::value("secret password"));
  EXPECT_EQ(login.at("deviceName"), json::value("Tovan Chat"));
  const std::string passphrase = sent_passphrase();
  // 32 bytes in base64 are ten groups of three, giving 40 characters, and two bytes left over,
  // giving three characters and one equals sign: 43 and the padding.
  EXPECT_TRUE(std::regex_match(passphrase, std::regex("[A-Za-z0-9+/]{43}=")));
  EXPECT_EQ(base::decode_base64(passphrase)->size(), 32u);

  expect_committed(passphrase);
  auto secrets = credentials->read_secrets("@alice:example.org");
  EXPECT_EQ((*secrets)->refresh_token->reveal_text(), "refresh-1");
  // The pending credential is not deleted after the commit. It stays without tokens and keeps the
  // passphrase that the journal needs. The comparison is on the exact text, so the order of the
  // fields counts too.
  EXPECT_EQ(keyring().peek(std::string(kPendingTarget)),
            R"({"version":2,"accessToken":"","refreshToken":null,"storePassphrase":")" + passphrase +
                R"(","isLegacy":false})");
  EXPECT_EQ(snapshot->at("account").at("homeserver"), json::value("https://example.org/"));
  EXPECT_EQ(snapshot->at("epoch"), json::value(1));
  EXPECT_FALSE(app->paused.load());

  // The feature vault is opened with the same passphrase.
  EXPECT_NO_THROW(history_file_of(alice_session(), passphrase));

  // With a session saved, a second sign-in is refused before any call to the bridge.
  bridge->clear_calls();
  EXPECT_EQ(text_of(sign_in()),
            "A saved account exists. Use Retry saved account to preserve its device and encryption keys.");
  EXPECT_TRUE(bridge->names().empty());
}

// The passphrase is stored before the login, so a refused login leaves it behind and the next
// attempt must send the same one. Both calls are counted on one bridge, so the record is not
// cleared in between.
TEST_F(SignIn, ThePendingCredentialsPassphraseIsReused) {
  bridge->fail("login", "the server returned an error: [403 / M_FORBIDDEN] Invalid password");
  EXPECT_EQ(text_of(sign_in()), "the server returned an error: [403 / M_FORBIDDEN] Invalid password");
  EXPECT_FALSE(core::load_current_session(config())->has_value());
  answer_login();
  ASSERT_TRUE(sign_in());
  EXPECT_EQ(sent_passphrase(1), sent_passphrase(0));
  expect_committed(sent_passphrase(0));
}

TEST_F(SignIn, APendingCredentialWithoutPassphraseStopsSignInBeforeTheNetwork) {
  ASSERT_TRUE(credentials->write_secrets("TovanChat.PendingLogin", make_secrets("", std::nullopt, "old")));
  // A record whose passphrase is missing reads as nothing pending; the store reports it on read.
  keyring().forge = [](const std::string& target) -> std::optional<std::string> {
    // Replaces only what is read for the pending target. Returning nothing for other targets lets
    // those reads go on to the real keyring.
    if (target == kPendingTarget) return R"({"version":2,"accessToken":"","refreshToken":null,"isLegacy":false})";
    return std::nullopt;
  };
  const auto text = text_of(sign_in());
  keyring().forge = nullptr;
  // Our store refuses such a record outright, so the sign-in stops before the network.
  EXPECT_EQ(text, "The original account encryption passphrase is missing; credentials preserved");
  EXPECT_TRUE(bridge->names().empty());
}

TEST_F(SignIn, ACredentialStoreThatLosesTheKeyStopsBeforeTheNetwork) {
  keyring().forge = [&](const std::string& target) -> std::optional<std::string> {
    // Nothing is forged until the entry exists, so the sign-in first finds no pending credential
    // and writes its own passphrase; reading it back then gives "other". peek() goes straight to
    // the real store, so it does not call this function again.
    if (target != kPendingTarget || !keyring().peek(target)) return std::nullopt;
    return R"({"version":2,"accessToken":"","refreshToken":null,"storePassphrase":"other","isLegacy":false})";
  };
  EXPECT_EQ(text_of(sign_in()), "Credential storage did not retain the login key");
  EXPECT_TRUE(bridge->names().empty());

  keyring().forge = nullptr;
  // Refusing each write stops the sign-in at the pending credential, before the login.
  keyring().fail_write = [](const std::string&) { return true; };
  EXPECT_EQ(text_of(sign_in()), "Keyring write failed: The collection is read-only");
  EXPECT_TRUE(bridge->names().empty());
}

TEST_F(SignIn, TheHomeserverIsCheckedBeforeTheLogin) {
  for (std::string_view homeserver : {"ftp://example.org", "not a url", "https://exa mple.org"}) {
    EXPECT_EQ(text_of(sign_in(homeserver)), "Homeserver URL is invalid.") << homeserver;
  }
  EXPECT_TRUE(bridge->names().empty());
  // The address is checked before a passphrase is stored, so a mistyped homeserver leaves no
  // pending credential behind.
  EXPECT_FALSE(keyring().peek(std::string(kPendingTarget)).has_value());
  // A blank homeserver is the bridge's to refuse, with its own text.
  bridge->fail("login", "Homeserver, user id, and password are required.");
  EXPECT_EQ(text_of(sign_in("  ")), "Homeserver, user id, and password are required.");
}

// A field of the wrong type is reported like a missing one, as with deviceId 7, and a result that
// is not an object fails on userId, the first field checked. Each round must leave neither a
// session nor a pending slot, or the next one would not get as far as the login.
TEST_F(SignIn, LoginResultFieldsAreRequired) {
  struct Case {
    std::string_view result;
    std::string expected;
  };
  for (const auto& [result, expected] : std::initializer_list<Case>{
           {R"({"deviceId":"D","accessToken":"a"})", "userId is required"},
           {R"({"userId":"@alice:example.org","deviceId":7,"accessToken":"a"})", "deviceId is required"},
           {R"({"userId":"@alice:example.org","deviceId":"D"})", "accessToken is required"},
           {R"([])", "userId is required"}}) {
    answer_login(result);
    EXPECT_EQ(text_of(sign_in()), expected) << result;
    EXPECT_FALSE(core::load_current_session(config())->has_value());
    EXPECT_FALSE(app->pending_login.with([](auto& slot) { return slot.has_value(); }).value());
  }
}

// A refresh token that is null or a number leaves the credential without one and the sign-in
// succeeds, unlike a deviceId of the wrong type, which stops it.
TEST_F(SignIn, RefreshTokenIsKeptOnlyAsText) {
  struct Case {
    std::string_view refresh;
    std::optional<std::string> expected;
  };
  for (const auto& [refresh, expected] : std::initializer_list<Case>{
           {R"("")", std::string()}, {R"(null)", std::nullopt}, {R"(5)", std::nullopt}}) {
    // The previous round left an account in memory and on disk, and either would get in the way of
    // a new sign-in. The restart drops the first, removing the file drops the second. The login
    // answer comes after, because the restart replaces the bridge.
    restart();
    std::filesystem::remove(config() / "current-session.json");
    answer_login(std::string(R"({"userId":"@alice:example.org","deviceId":"ALICEDEVICE","accessToken":"access-1",)") +
                 R"("refreshToken":)" + std::string(refresh) + "}");
    ASSERT_TRUE(sign_in()) << refresh;
    auto secrets = credentials->read_secrets("@alice:example.org");
    ASSERT_TRUE(secrets && secrets->has_value());
    if (expected) {
      ASSERT_TRUE((*secrets)->refresh_token.has_value()) << refresh;
      EXPECT_EQ((*secrets)->refresh_token->reveal_text(), *expected);
    } else {
      EXPECT_FALSE((*secrets)->refresh_token.has_value()) << refresh;
    }
  }
}

// A crash after each step of the commit: the next start finishes it from the journal, and the
// Matrix login is not repeated.
TEST_F(SignIn, AJournaledLoginIsCommittedAfterACrashAtEachStep) {
  // The name is more than a label: the loop compares it to choose the expected hasSavedSession and
  // the expected marker, so renaming a step changes what is checked.
  struct Step {
    std::string name;
    std::function<void(SignIn&)> arm;     // makes the commit stop after the step
    std::function<void(SignIn&)> repair;  // undoes that, as a restart would find the disk
  };
  // A folder at the file's path makes the core's write of that file fail. The name is captured by
  // value because the function returned here runs long after this call.
  auto block_file = [](std::string name) {
    return [name](SignIn& t) { std::filesystem::create_directories(t.config() / name); };
  };
  auto unblock_file = [](std::string name) {
    return [name](SignIn& t) { std::filesystem::remove_all(t.config() / name); };
  };
  // Runs when the journal has already been written. The journal is moved aside, not deleted,
  // because the repair must bring back the very entry that the next start reads. The plain file in
  // its place makes clearing the journal fail.
  auto block_journal = [](SignIn& t) {
    std::filesystem::rename(t.data() / "login-journal", t.data() / "login-journal.aside");
    write_bytes(t.data() / "login-journal", "not a folder");
  };
  auto unblock_journal = [](SignIn& t) {
    std::filesystem::remove(t.data() / "login-journal");
    std::filesystem::rename(t.data() / "login-journal.aside", t.data() / "login-journal");
  };
  // The credential is written between the marker and the session file, so its hook is the point
  // for placing an obstacle in the middle of a commit. Set up before the sign-in, a blocked
  // journal would already stop the journal's first write.
  auto after_account_credential = [](std::function<void(SignIn&)> action) {
    return [action](SignIn& t) {
      t.keyring().after_write = [&t, action](const std::string& target) {
        if (target == kAliceTarget) action(t);
      };
    };
  };
  // Each obstacle hits the step after the one named. For "journal written" the marker cannot be
  // written, so only the journal exists; for "session written" the session file is saved and
  // clearing the journal fails.
  const std::vector<Step> steps = {
      {"journal written", block_file("pending-login.json"), unblock_file("pending-login.json")},
      {"marker written",
       [](SignIn& t) { t.keyring().fail_write = [](const std::string& target) { return target == kAliceTarget; }; },
       [](SignIn& t) { t.keyring().fail_write = nullptr; }},
      {"credential written", after_account_credential(block_file("current-session.json")),
       unblock_file("current-session.json")},
      {"session written", after_account_credential(block_journal), unblock_journal},
      // The account is complete here; the marker still says pending, which only matters
      // while no session is saved.
      {"journal cleared",
       after_account_credential([](SignIn& t) {
         // By now the marker is a file that says pending. It is set aside so that the repair can
         // put back exactly that text, which the last check of the loop expects.
         std::filesystem::rename(t.config() / "pending-login.json", t.config() / "pending-login.aside");
         std::filesystem::create_directories(t.config() / "pending-login.json");
       }),
       [](SignIn& t) {
         std::filesystem::remove_all(t.config() / "pending-login.json");
         std::filesystem::rename(t.config() / "pending-login.aside", t.config() / "pending-login.json");
       }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // Only the folders are emptied. The keyring keeps its entries, so the pending credential and
    // its passphrase carry over from step to step. The restart has to follow, so that the new
    // Application begins on empty folders.
    std::filesystem::remove_all(config());
    std::filesystem::remove_all(data());
    restart();
    answer_login();
    step.arm(*this);
    EXPECT_NE(text_of(sign_in()), "<ok>");
    // Finishing the commit can write the account's credential again, and a hook still in place
    // would then put the obstacle back.
    keyring().after_write = nullptr;
    EXPECT_FALSE(core::current_account(*app));
    // Read before the restart, which takes the record of the login call away with the old bridge.
    const std::string passphrase = sent_passphrase();

    restart();  // the crash: the slot in memory is gone
    step.repair(*this);
    auto snapshot = core::build_snapshot(*this->app);
    ASSERT_TRUE(snapshot) << snapshot.error();
    // The marker says so from its first write on; before it only the journal knows.
    EXPECT_EQ(snapshot->at("hasSavedSession"), json::value(step.name != "journal written"));
    // The answer carries no account data, so the deviceId checked below can only come from what
    // the sign-in stored.
    bridge->answer("restoreSession", json::object());
    auto restored = core::restore_saved_account(*app);
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(bridge->names(), (std::vector<std::string>{"restoreSession", "startSync"}));
    EXPECT_EQ(bridge->calls()[0].payload.at("accessToken"), json::value("access-1"));
    EXPECT_EQ(bridge->calls()[0].payload.at("storePassphrase"), json::value(passphrase));
    EXPECT_EQ(restored->at("account").at("deviceId"), json::value("ALICEDEVICE"));
    // Finishing a commit goes by the journal entry. After "session written" the entry is still
    // there, so the commit runs again and sets the marker to false. After "journal cleared"
    // nothing is left to commit, and the marker stays at true.
    expect_committed(passphrase, step.name == "journal cleared" ? R"({"pending":true})" : R"({"pending":false})");
  }
}

TEST_F(SignIn, ACommitThatFailsIsFinishedByTheNextAccountOperation) {
  keyring().after_write = [this](const std::string& target) {
    if (target == kAliceTarget) std::filesystem::create_directories(config() / "current-session.json");
  };
  EXPECT_NE(text_of(sign_in()), "<ok>");
  keyring().after_write = nullptr;
  // Without a restart the unfinished login also stays in memory, where the next account operation
  // can find it.
  EXPECT_TRUE(app->pending_login.with([](auto& slot) { return slot.has_value(); }).value());
  std::filesystem::remove_all(config() / "current-session.json");
  // Taken before clear_calls(), which would remove the login it is read from.
  const std::string passphrase = sent_passphrase();
  bridge->clear_calls();
  // Step 2 of the new attempt commits the journaled account, which then counts as saved.
  EXPECT_EQ(text_of(sign_in()),
            "A saved account exists. Use Retry saved account to preserve its device and encryption keys.");
  // The attempt ends in an error and yet completes the earlier commit, without a second login.
  EXPECT_TRUE(bridge->names().empty());
  expect_committed(passphrase);
}

TEST_F(SignIn, ALoginLostBeforeTheJournalLeavesNoHalfAccount) {
  // A plain file where the journal folder belongs lets the login succeed on the bridge but stops
  // the commit at its first step.
  write_bytes(data() / "login-journal", "not a folder");
  EXPECT_NE(text_of(sign_in()), "<ok>");
  restart();
  std::filesystem::remove(data() / "login-journal");
  auto snapshot = core::restore_saved_account(*app);
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ(json::serialize(*snapshot), R"({"account":null,"epoch":0,"hasSavedSession":false})");
  // The journal is written before the account's credential, so when it fails no tokens have
  // reached the keyring under Alice's name.
  EXPECT_FALSE(keyring().peek(std::string(kAliceTarget)).has_value());
}

TEST_F(SignIn, AnUnreadableJournalEntryIsReportedAndKept) {
  // The journal opens only with the passphrase of the pending credential, so both are given the
  // same text here.
  ASSERT_TRUE(credentials->write_secrets("TovanChat.PendingLogin", make_secrets("", std::nullopt, "journal key")));
  auto journal = core::open_account_vault(data() / core::kLoginJournalFolder, core::kLoginJournalContext,
                                          base::SecretView(std::string_view("journal key")));
  ASSERT_TRUE(journal) << journal.error();
  struct Case {
    std::string_view entry;
    std::string expected;
  };
  // The first two entries fail on the session, one for lack of an accountId and one for lack of
  // the session itself. The third has a complete session and fails on its secrets, whose version
  // is a text instead of a number.
  for (const auto& [entry, expected] : std::initializer_list<Case>{
           {R"({"session":{"userId":"@a:h"},"secrets":{}})", "Invalid pending login; original preserved"},
           {R"({"secrets":{}})", "Invalid pending login; original preserved"},
           {R"({"session":{"accountId":"@a:h","userId":"@a:h","homeserver":"https://h/","deviceId":"D"},
                "secrets":{"version":"2"}})",
            "Invalid pending credentials; original preserved"}}) {
    journal->features.as_object()["pendingLogin"] = json_of(entry);
    ASSERT_TRUE(core::write_encrypted_json(*journal, "vault.bin", "vault", journal->features));
    const std::string before = read_bytes(journal->folder / "vault.bin");
    EXPECT_EQ(text_of(core::restore_saved_account(*app)), expected);
    // The encrypted bytes are compared, so even writing the same entry again would have to
    // reproduce them exactly to pass.
    EXPECT_EQ(read_bytes(journal->folder / "vault.bin"), before);
  }
}

}  // namespace
}  // namespace tovan::testing

namespace tovan::testing {
namespace {

// The whole cycle on the core's side: sign in, collect a message, stop and save as quit
// does, then a new start restores the account with what it had collected.
TEST_F(SignIn, ASavedAccountComesBackWithItsHistoryAfterQuit) {
  ASSERT_TRUE(sign_in());
  const std::string passphrase = sent_passphrase();
  bridge->answer("invitations", json::array());
  bridge->answer("rooms", json_of(R"([{"id":"!r:h","name":"Room"}])"));
  bridge->push_events(event_list(R"([{"kind":"syncOk"},{"kind":"syncDelta","historyUpdates":[
      {"roomId":"!r:h","eventId":"$1","kind":"message","senderId":"@bob:h","body":"hello","encrypted":true}]}])"));
  // Takes the first message through the normal event path. The one pushed next stays in the queue,
  // so that only the stop can collect it.
  auto batch = core::next_events(*app);
  ASSERT_TRUE(batch) << batch.error();
  bridge->push_events(event_list(R"([{"kind":"syncDelta","historyUpdates":[
      {"roomId":"!r:h","eventId":"$2","kind":"message","senderId":"@bob:h","body":"still there?"}]}])"));
  ASSERT_TRUE(core::stop_sync_and_save(*app));  // quit: the second message is drained and saved

  restart();
  bridge->answer("restoreSession", json::object());
  auto snapshot = core::restore_saved_account(*app);
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ(bridge->names(), (std::vector<std::string>{"restoreSession", "startSync"}));
  // The history was encrypted under the passphrase made at sign-in, so the restore has to find
  // that same one in the keyring.
  EXPECT_EQ(bridge->calls()[0].payload.at("storePassphrase"), json::value(passphrase));
  // One message came through next_events and one through the drain at quit. Only the first is
  // marked encrypted, so the room appears once in needsKeyRooms.
  EXPECT_EQ(snapshot->at("coverage").at("indexed"), json::value(2));
  EXPECT_EQ(json::serialize(snapshot->at("coverage").at("needsKeyRooms")), R"(["!r:h"])");
}

}  // namespace
}  // namespace tovan::testing
