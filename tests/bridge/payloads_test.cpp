// Every payload record read through the one set of rules: each row is a record
// type, a JSON text and the outcome (the fields read, or the exact failure text).

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/json.h"
#include "bridge/payloads.h"

namespace json = boost::json;
using namespace tovan;
using namespace tovan::bridge;

namespace {

// The quotes tell a string that was read from an absent one: the text none shows as "none" in
// quotes, an absent value as the bare word, and an empty string as two quotes.
std::string opt(const std::optional<std::string>& v) { return v ? "\"" + *v + "\"" : "none"; }

// Each reader renders what it read as one line, so a table can compare it.
using Reader = std::function<std::string(const json::value&)>;

// Joins a read function and a renderer into one Reader. The record type is named by the caller;
// the two function types are deduced.
template <typename T, typename Read, typename Show>
Reader reader(Read read, Show show) {
  // Both are captured by copy because the Reader outlives this call. A failure gets the prefix
  // "error: ", so successes and failures share one expected column and cannot be taken for each
  // other.
  return [read, show](const json::value& v) -> std::string {
    auto r = read(v);
    return r ? show(*r) : "error: " + r.error();
  };
}

// The simplest record, used for the shared rules: unknown members are skipped, an array is read by
// position, and strings are kept as written, spaces included. A payload that is neither object nor
// array is refused with the record's name in the text.
const Reader room = reader<RoomPayload>(read_room_payload, [](const RoomPayload& p) { return p.room_id; });
// A semicolon after each id makes order and repeats visible: "!b", "!a", "!b" comes out as
// !b;!a;!b; because the list is neither sorted nor freed of duplicates.
const Reader summaries = reader<RoomSummariesPayload>(read_room_summaries_payload, [](const RoomSummariesPayload& p) {
  std::string out;
  for (const auto& id : p.room_ids) out += id + ";";
  return out;
});
// Its rows go through the kinds of JSON value that are no string. Scalars are quoted in the
// failure text, as in integer `42`, while a sequence or a map is named by kind alone.
const Reader direct = reader<DirectRoomPayload>(read_direct_room_payload, [](const DirectRoomPayload& p) { return p.user_id; });
const Reader user_action = reader<UserActionPayload>(read_user_action_payload,
                                                     [](const UserActionPayload& p) { return p.room_id + "," + p.user_id; });
// With several faults in an object, which one is reported is part of the outcome. For
// {"roomId":5,"eventId":null} it is the null, though written second. A wrong type also comes
// before a missing member: {"roomId":5} complains of the 5, not of the absent eventId. Member
// names are case-sensitive, so "RoomId" does not count.
const Reader event_action = reader<EventActionPayload>(
    read_event_action_payload, [](const EventActionPayload& p) { return p.room_id + "," + p.event_id; });
// Array elements are checked as they are reached: ["a",5] fails on the 5 before the missing third
// element is noticed. A missing object member is named by its JSON key, here `emoji`.
const Reader reaction = reader<ReactionPayload>(
    read_reaction_payload, [](const ReactionPayload& p) { return p.room_id + "," + p.event_id + "," + p.emoji; });
// The source is JSON carried as a string, so an object in its place is refused. In an object it
// may be null or left out, but an array must hold its place: three elements are too few, and four
// with a null at the end are read.
const Reader download = reader<DownloadMediaPayload>(read_download_media_payload, [](const DownloadMediaPayload& p) {
  return p.body + "," + p.mxc_uri + "," + p.content_type + "," + opt(p.source_json);
});
// The limit takes the full unsigned 64-bit range, so it is printed as a whole number. A negative
// integer is an invalid value, but 20.0 and 2e1 are an invalid type, whole or not. Only the last
// member may be left out of an array: four elements read as unpaged, three fail, six are too many.
const Reader timeline = reader<TimelinePayload>(read_timeline_payload, [](const TimelinePayload& p) {
  return p.room_id + "," + std::to_string(p.limit) + "," + opt(p.event_id) + "," + opt(p.from) + "," +
         (p.paged ? "paged" : "unpaged");
});
// A null name and a missing one come out alike, so a caller cannot tell them apart after reading.
// A number is still refused.
const Reader name = reader<Name>(read_name_payload, [](const Name& p) { return opt(p.display_name); });
// The size is what the payload states and is not compared with the content: "AAAA" decodes to
// three bytes, yet a row stating 4 is read. Here the first fault in the order of the text is
// reported, so swapping a bad sizeBytes and a bad contentBase64 changes the message. A bad value
// under an unknown key such as fileName does not matter.
const Reader upload = reader<Upload>(read_upload_payload, [](const Upload& p) {
  return p.content_type + "," + std::to_string(p.size_bytes) + "," + p.content_base64;
});
// Secrets have to be revealed by an explicit call before they can be joined into the line. An
// empty device name is accepted and shows as two commas in a row, whereas a missing one is an
// error. The flag may be left out and is then false; the number 1 does not pass for true.
const Reader login = reader<LoginPayload>(read_login_payload, [](const LoginPayload& p) {
  return p.homeserver + "," + p.user_id + "," + std::string(p.password.reveal_text()) + "," + p.device_name + "," +
         std::string(p.store_passphrase.reveal_text()) + "," + (p.preserve_previous_store ? "preserve" : "fresh");
});
// The refresh token is shown without quotes, so a null or missing token reads none, just as a
// token with that very text would; the rows use "r" to stay clear of it. The restore is lenient
// unless the flag is given as true.
const Reader restore = reader<RestoreSessionPayload>(read_restore_session_payload, [](const RestoreSessionPayload& p) {
  return p.homeserver + "," + p.user_id + "," + p.device_id + "," + std::string(p.access_token.reveal_text()) + "," +
         (p.refresh_token ? std::string(p.refresh_token->reveal_text()) : "none") + "," +
         std::string(p.store_passphrase.reveal_text()) + "," + (p.strict_restore ? "strict" : "lenient");
});

}  // namespace

TEST(PayloadReaders, ReadEveryRecordWithTheSharedRules) {
  // The reader is held by address, which works because the Readers live at namespace scope for the
  // whole run. The texts are views of string literals and live as long.
  struct Case {
    const Reader* read;
    std::string_view json_text;
    std::string_view expected;
  };
  // When a row is added, its failure text has to match to the letter, including backquotes,
  // "element" or "elements", and the record's name. The count in a length message is what the
  // record wants in full, even where fewer are accepted: a timeline of three elements is told 5,
  // though four would do.
  const Case cases[] = {
      // RoomPayload
      {&room, R"({"roomId":"!a:x","other":[1,{"deep":null}]})", "!a:x"},
      {&room, R"({})", "error: missing field `roomId`"},
      {&room, R"("!a:x")", "error: invalid type: string \"!a:x\", expected struct RoomPayload"},
      {&room, R"(null)", "error: invalid type: null, expected struct RoomPayload"},
      {&room, R"(7)", "error: invalid type: integer `7`, expected struct RoomPayload"},
      {&room, R"({"roomId":5})", "error: invalid type: integer `5`, expected a string"},
      {&room, R"(["!a:x"])", "!a:x"},
      {&room, R"([])", "error: invalid length 0, expected struct RoomPayload with 1 element"},
      {&room, R"({"roomId":"  !a:x "})", "  !a:x "},
      // RoomSummariesPayload
      {&summaries, R"({"roomIds":["!b","!a","!b"]})", "!b;!a;!b;"},
      {&summaries, R"({"roomIds":"!a"})", "error: invalid type: string \"!a\", expected a sequence"},
      {&summaries, R"({"roomIds":["!a",3]})", "error: invalid type: integer `3`, expected a string"},
      {&summaries, R"({"roomIds":{}})", "error: invalid type: map, expected a sequence"},
      // DirectRoomPayload
      {&direct, R"({"userId":"@u:x"})", "@u:x"},
      {&direct, R"({"userId":true})", "error: invalid type: boolean `true`, expected a string"},
      {&direct, R"({"userId":42})", "error: invalid type: integer `42`, expected a string"},
      {&direct, R"({"userId":-3})", "error: invalid type: integer `-3`, expected a string"},
      {&direct, R"({"userId":1.5})", "error: invalid type: floating point `1.5`, expected a string"},
      {&direct, R"({"userId":[]})", "error: invalid type: sequence, expected a string"},
      {&direct, R"({"userId":{}})", "error: invalid type: map, expected a string"},
      {&direct, R"([])", "error: invalid length 0, expected struct DirectRoomPayload with 1 element"},
      // UserActionPayload
      {&user_action, R"({"userId":"@u:x"})", "error: missing field `roomId`"},
      {&user_action, R"({"roomId":"!r","userId":"@u:x"})", "!r,@u:x"},
      // EventActionPayload
      {&event_action, R"(["!r","$e"])", "!r,$e"},
      {&event_action, R"(["!r"])", "error: invalid length 1, expected struct EventActionPayload with 2 elements"},
      {&event_action, R"(["!r","$e","$f"])", "error: invalid length 3, expected fewer elements in array"},
      {&event_action, R"({"roomId":"!r"})", "error: missing field `eventId`"},
      {&event_action, R"({"eventId":"$e","roomId":"!r","x":{"y":[1]}})", "!r,$e"},
      {&event_action, R"({"eventId":"$e"})", "error: missing field `roomId`"},
      {&event_action, R"({"RoomId":"!r","eventId":"$e"})", "error: missing field `roomId`"},
      {&event_action, R"({"roomId":5,"eventId":null})", "error: invalid type: null, expected a string"},
      {&event_action, R"({"roomId":5})", "error: invalid type: integer `5`, expected a string"},
      {&event_action, R"({"roomId":"","eventId":"   "})", ",   "},
      {&event_action, R"([])", "error: invalid length 0, expected struct EventActionPayload with 2 elements"},
      {&event_action, R"(["a","b",5])", "error: invalid length 3, expected fewer elements in array"},
      {&event_action, R"(null)", "error: invalid type: null, expected struct EventActionPayload"},
      // ReactionPayload
      {&reaction, R"({"emoji":"👍","eventId":"$e","roomId":"!r"})", "!r,$e,👍"},
      {&reaction, R"({"eventId":"$e","roomId":"!r"})", "error: missing field `emoji`"},
      {&reaction, R"(null)", "error: invalid type: null, expected struct ReactionPayload"},
      {&reaction, R"(7)", "error: invalid type: integer `7`, expected struct ReactionPayload"},
      {&reaction, R"("x")", "error: invalid type: string \"x\", expected struct ReactionPayload"},
      {&reaction, R"(["a",5])", "error: invalid type: integer `5`, expected a string"},
      {&reaction, R"(["!r","$e","k"])", "!r,$e,k"},
      // DownloadMediaPayload
      {&download, R"({"body":"a.png","mxcUri":"mxc://x/y","contentType":"image/png"})", "a.png,mxc://x/y,image/png,none"},
      {&download, R"({"body":"a","mxcUri":"m","contentType":"t","sourceJson":null})", "a,m,t,none"},
      {&download, R"({"body":"a","mxcUri":"m","contentType":"t","sourceJson":"{}"})", "a,m,t,\"{}\""},
      {&download, R"({"body":"a","mxcUri":"m","contentType":"t","sourceJson":{"url":"mxc://x/y"}})",
       "error: invalid type: map, expected a string"},
      {&download, R"(["a","b","c"])", "error: invalid length 3, expected struct DownloadMediaPayload with 4 elements"},
      {&download, R"(["a","b","c",null])", "a,b,c,none"},
      {&download, R"(["a",null,"c",null])", "error: invalid type: null, expected a string"},
      // TimelinePayload
      {&timeline, R"({"roomId":"!r","limit":20})", "!r,20,none,none,unpaged"},
      {&timeline, R"({"roomId":"!r"})", "error: missing field `limit`"},
      {&timeline, R"({"roomId":"!r","limit":20.0})", "error: invalid type: floating point `20.0`, expected u64"},
      {&timeline, R"({"roomId":"!r","limit":1.5})", "error: invalid type: floating point `1.5`, expected u64"},
      {&timeline, R"({"roomId":"!r","limit":-1})", "error: invalid value: integer `-1`, expected u64"},
      {&timeline, R"({"roomId":"!r","limit":"20"})", "error: invalid type: string \"20\", expected u64"},
      {&timeline, R"({"roomId":5,"limit":"x"})", "error: invalid type: string \"x\", expected u64"},
      {&timeline, R"({"roomId":"!r","limit":-9223372036854775808})",
       "error: invalid value: integer `-9223372036854775808`, expected u64"},
      {&timeline, R"({"roomId":"!r","limit":2e1})", "error: invalid type: floating point `20.0`, expected u64"},
      {&timeline, R"({"roomId":"!r","limit":true})", "error: invalid type: boolean `true`, expected u64"},
      {&timeline, R"({"roomId":"!r","limit":null})", "error: invalid type: null, expected u64"},
      {&timeline, R"({"roomId":"!r","limit":[20]})", "error: invalid type: sequence, expected u64"},
      {&timeline, R"({"roomId":"!r","limit":{}})", "error: invalid type: map, expected u64"},
      {&timeline, R"(["!r",-3,null,null])", "error: invalid value: integer `-3`, expected u64"},
      {&timeline, R"({"roomId":"!r","limit":18446744073709551615,"paged":true,"from":"t1","eventId":"$e"})",
       "!r,18446744073709551615,\"$e\",\"t1\",paged"},
      {&timeline, R"({"roomId":"!r","limit":1,"paged":"yes"})", "error: invalid type: string \"yes\", expected a boolean"},
      {&timeline, R"(["!r",4,null,null])", "!r,4,none,none,unpaged"},
      {&timeline, R"(["!r",4,null,"t",true])", "!r,4,none,\"t\",paged"},
      {&timeline, R"(["!r",4,null])", "error: invalid length 3, expected struct TimelinePayload with 5 elements"},
      {&timeline, R"(["!r",4,null,null,false,1])", "error: invalid length 6, expected fewer elements in array"},
      // Name
      {&name, R"({"displayName":null})", "none"},
      {&name, R"({})", "none"},
      {&name, R"({"displayName":"Ann"})", "\"Ann\""},
      {&name, R"({"displayName":1})", "error: invalid type: integer `1`, expected a string"},
      // Upload
      {&upload, R"({"contentType":"image/png","sizeBytes":3,"contentBase64":"AAAA"})", "image/png,3,AAAA"},
      {&upload, R"({"contentType":"image/png","sizeBytes":-3,"contentBase64":"AAAA"})",
       "error: invalid value: integer `-3`, expected u64"},
      {&upload, R"({"contentType":"image/png","sizeBytes":3e2,"contentBase64":"AAAA"})",
       "error: invalid type: floating point `300.0`, expected u64"},
      {&upload, R"({"contentType":"image/png","contentBase64":"AAAA"})", "error: missing field `sizeBytes`"},
      // The profile records take the members in the order the payload's text writes them.
      {&upload, R"({"sizeBytes":-1,"contentType":5,"contentBase64":""})",
       "error: invalid value: integer `-1`, expected u64"},
      {&upload, R"({"sizeBytes":"4","contentBase64":7,"contentType":"image/png"})",
       "error: invalid type: string \"4\", expected u64"},
      {&upload, R"({"contentBase64":7,"sizeBytes":"4","contentType":"image/png"})",
       "error: invalid type: integer `7`, expected a string"},
      {&upload, R"({"fileName":5,"contentType":"image/png","sizeBytes":4,"contentBase64":"AAAA"})", "image/png,4,AAAA"},
      {&upload, R"(["image/png",4,"AAAA"])", "image/png,4,AAAA"},
      {&upload, R"(["image/png",4])", "error: invalid length 2, expected struct Upload with 3 elements"},
      {&upload, R"(null)", "error: invalid type: null, expected struct Upload"},
      // LoginPayload
      {&login, R"({"homeserver":"https://h","userId":"@u:h","password":"pw","deviceName":"","storePassphrase":"sp"})",
       "https://h,@u:h,pw,,sp,fresh"},
      {&login,
       R"({"homeserver":"https://h","userId":"u","password":"pw","deviceName":"d","storePassphrase":"sp","preservePreviousStore":true})",
       "https://h,u,pw,d,sp,preserve"},
      {&login, R"({"homeserver":"https://h","userId":"u","password":"pw","storePassphrase":"sp"})",
       "error: missing field `deviceName`"},
      {&login, R"({"homeserver":"https://h","userId":"u","password":"pw","deviceName":"d"})",
       "error: missing field `storePassphrase`"},
      {&login,
       R"({"homeserver":"https://h","userId":"u","password":"pw","deviceName":"d","storePassphrase":"sp","preservePreviousStore":1})",
       "error: invalid type: integer `1`, expected a boolean"},
      // RestoreSessionPayload
      {&restore,
       R"({"homeserver":"https://h","userId":"@u:h","deviceId":"D","accessToken":"t","storePassphrase":"sp"})",
       "https://h,@u:h,D,t,none,sp,lenient"},
      {&restore,
       R"({"homeserver":"https://h","userId":"@u:h","deviceId":"D","accessToken":"t","refreshToken":null,"storePassphrase":"sp","strictRestore":true})",
       "https://h,@u:h,D,t,none,sp,strict"},
      {&restore,
       R"({"homeserver":"https://h","userId":"@u:h","deviceId":"D","accessToken":"t","refreshToken":"r","storePassphrase":"sp"})",
       "https://h,@u:h,D,t,r,sp,lenient"},
      {&restore, R"({"homeserver":"https://h","userId":"@u:h","deviceId":"D","accessToken":"t"})",
       "error: missing field `storePassphrase`"},
      {&restore, R"({"userId":"@u:h"})", "error: missing field `homeserver`"},
  };
  for (const auto& c : cases) {
    auto value = base::parse_json(c.json_text);
    // A row that is not valid JSON ends the test, since there is no value to read. A wrong outcome
    // below is only noted, so one run lists each failing row with its text.
    ASSERT_TRUE(value) << c.json_text;
    EXPECT_EQ((*c.read)(*value), c.expected) << c.json_text;
  }
}

TEST(PayloadReaders, FlagIsSetOnObjectsAndNullOnly) {
  json::value payload = json::object{{"preservePreviousStore", false}, {"x", 1}};
  // An existing false is overwritten where it stands and the other members are untouched, as the
  // exact text below shows. The record name has no part in a success; it serves the failure text.
  ASSERT_TRUE(set_payload_flag(payload, "preservePreviousStore", "LoginPayload"));
  EXPECT_EQ(base::write_compact(payload), R"({"preservePreviousStore":true,"x":1})");
  // A default-made JSON value is null. Setting a flag on it turns it into an object holding that
  // one member, so a command sent without a payload can still carry the flag.
  json::value null_payload;
  ASSERT_TRUE(set_payload_flag(null_payload, "strictRestore", "RestoreSessionPayload"));
  EXPECT_EQ(base::write_compact(null_payload), R"({"strictRestore":true})");
  // A string cannot hold a member. The refusal is worded as the readers word it, with the record
  // name passed in, so the two cannot be told apart by their text.
  json::value text = "x";
  auto refused = set_payload_flag(text, "strictRestore", "RestoreSessionPayload");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "invalid type: string \"x\", expected struct RestoreSessionPayload");
}
