// The expression media dispatcher's own checks: the sign-in first, then the exact name, then the
// handler's payload reading; none of these reaches a homeserver.

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <string>

#include "bridge/bridge_state.h"
#include "bridge/dispatcher.h"
#include "bridge/expressions/expression_media.h"
#include "bridge/runtime.h"
#include "matrix/client.h"
#include "tests/bridge/state_without_client.h"

namespace json = boost::json;
using namespace tovan;
using namespace tovan::bridge;

namespace {

// Each case sends a command name and a JSON payload to the expression media commands and compares
// one string: the error text, or the serialized result wrapped in "<ok: ...>". direct() runs the
// handler itself to completion on the state's runtime, while routed() goes through the bridge-wide
// dispatcher, which shows that the names are wired up there too. The first test leaves the client
// unset. The other two install one from offline_client() before any call, because without it each
// case would end at the sign-in text.
constexpr std::string_view kSignIn = "Sign in before using the Matrix bridge.";
constexpr std::string_view kUnknown = "Unknown expression media command";

// The payload is a parameter here, so it outlives the blocking run even if the handler keeps a
// reference to it until it finishes.
std::string direct(BridgeState& state, std::string_view name, json::value payload) {
  auto result = run_to_completion(state.runtime->executor(), handle_expression_media_command(state, name, payload));
  return result ? "<ok: " + json::serialize(*result) + ">" : result.error();
}

std::string routed(BridgeState& state, std::string_view name, json::value payload) {
  auto result = dispatch_bridge_command(state, name, std::move(payload));
  return result ? "<ok: " + json::serialize(*result) + ">" : result.error();
}

// No store, no session; port 9 on loopback refuses whatever it might send.
std::shared_ptr<matrix::Client> offline_client() {
  auto client = matrix::Client::create("http://127.0.0.1:9");
  EXPECT_TRUE(client) << (client ? "" : client.error());
  // A failed create is recorded above and handed on as null; the tests then stop at their
  // ASSERT_TRUE, so no case runs without a client by mistake.
  return client ? *client : nullptr;
}

}  // namespace

TEST(ExpressionMedia, WithoutAClientEveryNameAsksToSignInFirst) {
  BridgeState state = tovan::bridge::testing::state_without_client();
  // "nonsense" and the empty name get the sign-in text as well, which puts the client check before
  // the name check. With a client, the same empty name gives kUnknown in the next test.
  for (std::string_view name : {"imagePacksList", "imageUpload", "cosmeticsGet", "nonsense", "", "ImagePacksList"})
    EXPECT_EQ(direct(state, name, json::object{{"roomId", "!r:h"}}), kSignIn) << name;
  for (std::string_view name : {"imagePacksList", "imagePackGlobal", "imagePackSave", "imageUpload", "customMedia",
                                "stickerSend", "cosmeticsGet", "cosmeticsSave", "cosmeticsLookup"})
    EXPECT_EQ(routed(state, name, json::object()), kSignIn) << name;
}

TEST(ExpressionMedia, NamesMatchExactlyAndEveryOneOfTheNineHasItsHandler) {
  BridgeState state = tovan::bridge::testing::state_without_client();
  state.client = offline_client();
  ASSERT_TRUE(state.client);
  // An outcome naming a missing key proves that the name found its handler, as an unmatched name
  // gives kUnknown. The look-up cases also fix an order: requestId is judged before userIds, and a
  // number counts as missing while "" is present but invalid. A missing list, or a text in its
  // place, gets the same refusal as a list that is too long, and an empty list succeeds with {}.
  struct Case { std::string_view name; json::value payload; std::string_view outcome; };
  for (const auto& [name, payload, outcome] : std::initializer_list<Case>{
           {"imagepackslist", json::object{}, kUnknown},
           {"imagePacksList ", json::object{}, kUnknown},
           {"IMAGEUPLOAD", json::object{}, kUnknown},
           {"", json::object{}, kUnknown},
           // The client has no session: the cosmetics commands say so before reading anything else.
           {"cosmeticsGet", json::object{}, "Not signed in"},
           {"cosmeticsSave", json::object{{"expectedRevision", "x"}}, "Not signed in"},
           {"cosmeticsLookup", json::object{}, "requestId is required"},
           {"cosmeticsLookup", json::object{{"requestId", 7}, {"userIds", json::array{}}}, "requestId is required"},
           {"cosmeticsLookup", json::object{{"requestId", ""}, {"userIds", json::array{}}},
            "Invalid profile request ID"},
           {"cosmeticsLookup", json::object{{"requestId", "r"}, {"userIds", "@a:h"}}, "Look up at most eight profiles"},
           {"cosmeticsLookup", json::object{{"requestId", "r"}}, "Look up at most eight profiles"},
           {"cosmeticsLookup", json::object{{"requestId", "r"}, {"userIds", json::array{}}}, "<ok: {}>"},
           // A payload that is not an object has no keys.
           {"imagePacksList", json::array{json::value("!r:h")}, "roomId is required"},
           {"imagePacksList", nullptr, "roomId is required"},
           {"imagePackGlobal", nullptr, "Choose whether to enable this collection globally"},
           {"imagePackGlobal", json::object{{"enabled", "true"}}, "Choose whether to enable this collection globally"},
           {"imagePackGlobal", json::object{{"enabled", true}}, "roomId is required"},
           {"imagePackGlobal", json::object{{"enabled", false}, {"roomId", "!r:h"}}, "key is required"},
           {"imagePackSave", json::array{}, "roomId is required"},
           {"imageUpload", nullptr, "base64 is required"},
       }) {
    EXPECT_EQ(direct(state, name, payload), outcome) << name << " " << json::serialize(payload);
  }
  // The nine reach this dispatcher through the command table; look-alikes do not.
  EXPECT_EQ(routed(state, "cosmeticsGet", json::object()), "Not signed in");
  // stickerSend and customMedia are not in the table above; the key each reports as missing shows
  // that it has a handler.
  EXPECT_EQ(routed(state, "stickerSend", json::object()), "roomId is required");
  EXPECT_EQ(routed(state, "customMedia", json::object()), "mxcUri is required");
  EXPECT_EQ(routed(state, "imagePacksList", nullptr), "roomId is required");
  // kUnknown here would mean that the wider dispatcher had passed on a name it does not list. The
  // text it gives instead is not fixed by this test.
  EXPECT_NE(routed(state, "imagePacksList ", json::object()), kUnknown);
}

TEST(ExpressionMedia, ImageUploadChecksEverythingBeforeSending) {
  BridgeState state = tovan::bridge::testing::state_without_client();
  state.client = offline_client();
  ASSERT_TRUE(state.client);
  // A wrong type, a signature cut short and an empty body share this one text, so the cases show
  // that an upload is refused but not which check refused it.
  constexpr std::string_view kRefused = "Choose a PNG, JPEG or GIF up to 4 MiB.";
  struct Case { json::value payload; std::string_view outcome; };
  // Padding decides the first two cases: 11 characters are no multiple of four and fail to decode,
  // while 12 with one "=" give 8 bytes and get as far as contentType. The type must then match
  // exactly, so capitals or a trailing space are refused even over a fitting signature.
  for (const auto& [payload, outcome] : std::initializer_list<Case>{
           {json::object{{"base64", "iVBORw0KGgo"}}, "Invalid padding"},  // checked before contentType
           {json::object{{"base64", "iVBORw0KGgo="}}, "contentType is required"},
           {json::object{{"base64", "iVBORw0KGgo="}, {"contentType", "image/jpeg"}}, kRefused},  // PNG said JPEG
           {json::object{{"base64", "iVBORw0KGgo="}, {"contentType", "image/png "}}, kRefused},
           {json::object{{"base64", "R0lGODlh"}, {"contentType", "IMAGE/GIF"}}, kRefused},
           {json::object{{"base64", "R0lGODc="}, {"contentType", "image/gif"}}, kRefused},  // "GIF87" only
           {json::object{{"base64", "/9g="}, {"contentType", "image/jpeg"}}, kRefused},     // two bytes
           {json::object{{"base64", "iVBORw0KGg=="}, {"contentType", "image/png"}}, kRefused},  // seven bytes
           {json::object{{"base64", ""}, {"contentType", "image/png"}}, kRefused},
       }) {
    // The table holds refusals only: an accepted image would have to be sent, and this client has
    // nowhere to send it.
    EXPECT_EQ(direct(state, "imageUpload", payload), outcome) << json::serialize(payload);
  }
}
