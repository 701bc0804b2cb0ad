/*
 * Runs the Olm and Megolm objects against each other directly, with no machine or server between
 * them. open_pair() carries out a whole handshake, and the tests then pickle, encrypt and decrypt
 * on its sessions or on a fresh group session. Sessions move on as they encrypt and decrypt, so
 * the order of calls inside a test decides what can still be read.
 */
#include <gtest/gtest.h>

#include "matrix/crypto/olm_objects.h"

namespace tovan::matrix::crypto {
namespace {

constexpr std::string_view kKey = "pickle key of this test, 32 byte";

// An Olm conversation between two accounts, both sides having received once.
struct Pair {
  Account alice = Account::create();
  Account bob = Account::create();
  Session alice_to_bob;
  Session bob_from_alice;
};

// Bob's one-time key must exist before Alice can open a session to it, and Bob's session is built
// from her first message. Building it does not use that message up: it is still decrypted
// afterwards. Once Alice has read the reply, her messages change from type 0 to type 1.
Pair open_pair() {
  auto alice = Account::create();
  auto bob = Account::create();
  bob.generate_one_time_keys(1);
  auto key = bob.unpublished_one_time_keys().at(0).key;
  auto outbound = Session::create_outbound(alice, bob.identity_keys().curve25519, key);
  EXPECT_TRUE(outbound.ok());
  auto first = outbound->encrypt("hello");
  EXPECT_EQ(first.type, 0);
  auto inbound = Session::create_inbound(bob, alice.identity_keys().curve25519, first.body);
  EXPECT_TRUE(inbound.ok());
  EXPECT_EQ(*inbound->decrypt(first.type, first.body), "hello");
  auto reply = inbound->encrypt("hi");
  EXPECT_EQ(*outbound->decrypt(reply.type, reply.body), "hi");
  return Pair{std::move(alice), std::move(bob), std::move(*outbound), std::move(*inbound)};
}

TEST(OlmObjects, PicklesRoundTripOnlyUnderTheirKey) {
  auto pair = open_pair();
  auto account = Account::unpickle(pair.alice.pickle(kKey), kKey);
  ASSERT_TRUE(account.ok());
  EXPECT_EQ(account->identity_keys().ed25519, pair.alice.identity_keys().ed25519);
  // Ed25519 signatures are deterministic, so equal signatures show that the private key came back
  // too.
  EXPECT_EQ(account->sign("x"), pair.alice.sign("x"));
  EXPECT_FALSE(Account::unpickle(pair.alice.pickle(kKey), "another key").ok());

  auto session = Session::unpickle(pair.alice_to_bob.pickle(kKey), kKey);
  ASSERT_TRUE(session.ok());
  EXPECT_EQ(session->id(), pair.alice_to_bob.id());
  // Type 1 shows that the restored session remembers Bob's reply; Bob's unpickled side can read on
  // without a new handshake.
  auto message = session->encrypt("after a restart");
  EXPECT_EQ(message.type, 1);
  EXPECT_EQ(*pair.bob_from_alice.decrypt(message.type, message.body), "after a restart");
  EXPECT_FALSE(Session::unpickle(pair.alice_to_bob.pickle(kKey), "another key").ok());

  auto outbound = OutboundGroupSession::create();
  auto inbound = InboundGroupSession::create(outbound.session_key());
  ASSERT_TRUE(inbound.ok());
  auto outbound_again = OutboundGroupSession::unpickle(outbound.pickle(kKey), kKey);
  auto inbound_again = InboundGroupSession::unpickle(inbound->pickle(kKey), kKey);
  ASSERT_TRUE(outbound_again.ok() && inbound_again.ok());
  // Nothing was encrypted before pickling, so the restored session starts at index 0.
  auto ciphertext = outbound_again->encrypt("group");
  auto plaintext = inbound_again->decrypt(ciphertext);
  ASSERT_TRUE(plaintext.ok());
  EXPECT_EQ(plaintext->text, "group");
  EXPECT_EQ(plaintext->message_index, 0u);
  EXPECT_FALSE(InboundGroupSession::unpickle(inbound->pickle(kKey), "another key").ok());
}

// The machine tries a normal message against each session with a device;
// a failed try must leave the session usable.
TEST(OlmObjects, FailedDecryptionLeavesTheSessionIntact) {
  auto one = open_pair();
  auto two = open_pair();
  // A message from a separate conversation, whose keys this session does not share.
  auto foreign = two.bob_from_alice.encrypt("not for this session");
  EXPECT_FALSE(one.alice_to_bob.decrypt(foreign.type, foreign.body).ok());
  auto mine = one.bob_from_alice.encrypt("for this session");
  auto plaintext = one.alice_to_bob.decrypt(mine.type, mine.body);
  ASSERT_TRUE(plaintext.ok()) << plaintext.error();
  EXPECT_EQ(*plaintext, "for this session");
  // And a message is read once only.
  EXPECT_FALSE(one.alice_to_bob.decrypt(mine.type, mine.body).ok());
}

TEST(OlmObjects, GroupSessionKnowsOnlyFromItsFirstIndex) {
  auto outbound = OutboundGroupSession::create();
  auto early = outbound.encrypt("early");
  // Taken after one encryption, so the key starts at index 1: "early" had index 0 and stays
  // closed, "late" has index 1 and opens.
  auto late_key = outbound.session_key();
  auto late = outbound.encrypt("late");
  auto inbound = InboundGroupSession::create(late_key);
  ASSERT_TRUE(inbound.ok());
  EXPECT_EQ(inbound->first_known_index(), 1u);
  EXPECT_FALSE(inbound->decrypt(early).ok());
  EXPECT_EQ(inbound->decrypt(late)->text, "late");
  // An exported key imports as the same session.
  auto exported = inbound->export_at(1);
  ASSERT_TRUE(exported.ok());
  auto imported = InboundGroupSession::import(*exported);
  ASSERT_TRUE(imported.ok());
  EXPECT_EQ(imported->id(), outbound.id());
  EXPECT_EQ(imported->decrypt(late)->message_index, 1u);
}

}  // namespace
}  // namespace tovan::matrix::crypto
