// "roomMemberAction": invite, kick, ban, unban and role changes on one member, each after its
// checks against the snapshot, ending in at most one request.

#include <boost/json.hpp>

#include <optional>
#include <string>

#include "base/json.h"
#include "base/unicode.h"
#include "bridge/management/operations.h"
#include "matrix/client.h"
#include "matrix/client_operations.h"
#include "matrix/membership.h"
#include "matrix/power_levels.h"

namespace asio = boost::asio;
namespace json = boost::json;

namespace tovan::bridge {
namespace {

// One text answers three refusals: a membership that does not fit the action, a power level that
// is too low or no higher than the target's, and an action name nobody handles.
constexpr std::string_view kNotPermittedText = "Your role cannot perform this action on this person.";
constexpr std::string_view kLevelText = "You cannot grant this power level.";
// Counted in Unicode scalar values, not bytes, so 500 accented letters pass although they take
// more than 500 bytes in UTF-8. Exactly 500 is allowed.
constexpr std::size_t kLongestReason = 500;

json::value done() { return json::object(); }

// The pointer leads into `state.member_contents`, so it holds only while that snapshot lives and
// the entry stays in the map. An ID with no member event at all fails here; someone who left still
// has an entry and is found.
base::Result<const json::value*> find_room_member(const RoomManagementState& state, const matrix::UserId& user) {
  auto found = state.member_contents.find(user.text());
  if (found == state.member_contents.end())
    return base::fail("This person is no longer in the room. Refresh members.");
  return &found->second;
}

// A reason with something besides white space, passed on exactly as sent; else none.
std::optional<std::string> read_reason(const json::value& payload) {
  const json::string* reason = base::string_member(payload, "reason");
  // A reason of three spaces counts as none, while " spam " goes out with its spaces, because the
  // trimmed text serves only this test.
  if (!reason || base::trim_white_space(*reason).empty()) return std::nullopt;
  return std::string(*reason);
}

// Needs no earlier look-up of the member, since the person invited usually has no member event in
// the room. The inviter's level is checked first, then any membership already known.
asio::awaitable<base::Result<json::value>> invite(RoomManagementState& state, const matrix::UserId& user) {
  if (!may_invite(state.power_levels, state.own_user_id)) co_return base::fail("Your room role cannot invite people.");
  // No entry is fine here, and so are "leave" and "knock": a former member can be invited again,
  // and inviting someone who knocked lets them in. A banned person has to be unbanned first.
  if (auto found = state.member_contents.find(user.text()); found != state.member_contents.end()) {
    const std::string_view membership = base::text_member(found->second, "membership");
    if (membership == "join" || membership == "invite" || membership == "ban")
      co_return base::fail("This person is already joined/invited, or must be unbanned first.");
  }
  auto invited = co_await matrix::invite_user(state.client->api(), state.room_id, user);
  if (!invited) co_return invited.failure();
  co_return done();
}

// Each branch tests the membership, then the levels, and only then sends. The caller must already
// have matched `membership` against the snapshot and must pass only "kick", "ban" or "unban",
// because the last branch takes whatever is left as an unban.
asio::awaitable<base::Result<json::value>> moderate(RoomManagementState& state, std::string_view action,
                                                    const matrix::UserId& user, std::string_view membership,
                                                    std::optional<std::string> reason) {
  const std::string& own = state.own_user_id;
  base::Status sent;
  if (action == "kick") {
    // Besides removing a joined member, a kick withdraws a pending invitation and turns down a
    // knock. Someone who has left or is banned has nothing to be kicked from.
    if (membership != "join" && membership != "knock" && membership != "invite") co_return base::fail(std::string(kNotPermittedText));
    if (!may_kick(state.power_levels, own, user.text())) co_return base::fail(std::string(kNotPermittedText));
    sent = co_await matrix::kick_user(state.client->api(), state.room_id, user, std::move(reason));
  } else if (action == "ban") {
    // Any membership but "ban" will do, so a person who already left can be banned to keep them
    // from coming back.
    if (membership == "ban") co_return base::fail(std::string(kNotPermittedText));
    if (!may_ban(state.power_levels, own, user.text())) co_return base::fail(std::string(kNotPermittedText));
    sent = co_await matrix::ban_user(state.client->api(), state.room_id, user, std::move(reason));
  } else {
    if (membership != "ban") co_return base::fail(std::string(kNotPermittedText));
    if (!may_unban(state.power_levels, own, user.text())) co_return base::fail(std::string(kNotPermittedText));
    sent = co_await matrix::unban_user(state.client->api(), state.room_id, user, std::move(reason));
  }
  if (!sent) co_return sent.failure();
  co_return done();
}

// Writes one entry in `users` by sending the whole power-levels content again. The event replaces
// the previous one, so everything else in it has to be carried over, and the caller must have
// compared the revision first.
asio::awaitable<base::Result<json::value>> change_role(RoomManagementState& state, const json::value& payload,
                                                       const matrix::UserId& user, std::string_view membership) {
  if (membership != "join" || !may_change_level(state.power_levels, state.own_user_id, user.text()))
    co_return base::fail(std::string(kNotPermittedText));
  const json::value* level_value = base::member(payload, "level");
  // Only an integer literal: 50.0 and "50" are not levels.
  if (!level_value || !level_value->is_int64()) co_return base::fail("Select a member role");
  const std::int64_t level = level_value->get_int64();
  // Other integers are refused even when the room already uses them: 75 fails here whatever the
  // actor's own level.
  if (level != 0 && level != 50 && level != 100) co_return base::fail(std::string(kLevelText));
  const MemberLevel own = level_of(state.power_levels, state.own_user_id);
  // Nobody can grant more than they hold: an actor at 50 may give 0 or 50 but not 100. A
  // privileged creator is let through by the flag, since its `level` is 0 and would fail the
  // comparison.
  if (!own.creator && own.level < level) co_return base::fail(std::string(kLevelText));

  json::object content;
  // Starts from the raw content rather than the parsed levels, so keys that the parser does not
  // model survive the rewrite.
  if (auto found = state.state_contents.find(std::string_view("m.room.power_levels"));
      found != state.state_contents.end()) {
    // The loader read this content as power levels, so it is an object.
    content = found->second.as_object();
  } else {
    // Without an event the levels in force are written out. In room versions that do not privilege
    // creators these already list each creator at 100, so the first explicit event does not take
    // the creators' power away.
    content = matrix::write_power_levels(state.power_levels.levels);
  }
  // `operator[]` adds a null value when the key is absent, and the next line turns that into an
  // object. The reference points into `content`, so add no other key to `content` while it is in
  // use.
  json::value& users = content["users"];
  if (!users.is_object()) users = json::object();
  // Level 0 is stored as an explicit entry, not as a removal, so the person stays at 0 even where
  // `users_default` is higher.
  users.as_object()[user.text()] = level;
  auto sent = co_await matrix::send_state_event(*state.client, state.room_id, "m.room.power_levels", "", content);
  if (!sent) co_return sent.failure();
  co_return done();
}

}  // namespace

// Takes the snapshot by value so that it lives in this coroutine's frame, where the helpers'
// references and the member pointer stay good across every wait. `payload` is only referenced, and
// the strings read from it are views, so the caller must keep it alive until the answer.
asio::awaitable<base::Result<json::value>> handle_room_member_action(RoomManagementState state,
                                                                     const json::value& payload) {
  auto action = require_string_field(payload, "action");
  if (!action) co_return action.failure();
  auto user_text = require_string_field(payload, "userId");
  if (!user_text) co_return user_text.failure();
  auto user = matrix::parse_user_id(base::trim_white_space(*user_text));
  if (!user) co_return user.failure();
  // Stands before the branch for invitations, so it covers every action, including a role change
  // on oneself.
  if (user->text() == state.own_user_id)
    co_return base::fail("You cannot moderate your own account here. Use Leave room instead.");
  // An invitation leaves here and needs neither confirmation nor expected values; the rest act on
  // an existing member and go through all the checks below.
  if (*action == "invite") co_return co_await invite(state, *user);

  if (!is_confirmed(payload)) co_return base::fail("Confirm this member action first.");
  auto expected_power = require_string_field(payload, "expectedPowerRevision");
  if (!expected_power) co_return expected_power.failure();
  // The caller sends back the revision it was shown. If someone changed the levels since, the
  // hashes differ and nothing is sent. A room without the event is hashed as an empty object, so
  // that case compares like any other.
  if (content_revision(state_content_or_empty(state, "m.room.power_levels")) != *expected_power)
    co_return base::fail("Room roles changed elsewhere. Refresh members before trying again.");
  auto member = find_room_member(state, *user);
  if (!member) co_return member.failure();
  const json::string* membership = base::string_member(**member, "membership");
  if (!membership) co_return base::fail("Membership missing");
  auto expected_membership = require_string_field(payload, "expectedMembership");
  if (!expected_membership) co_return expected_membership.failure();
  // Catches a change to this one person, which the power revision does not cover: if the caller
  // saw "join" and the snapshot says "ban", the action stops.
  if (*expected_membership != *membership) co_return base::fail("This person's membership changed. Refresh members.");
  std::optional<std::string> reason = read_reason(payload);
  if (reason && base::count_scalar_values(*reason) > kLongestReason)
    co_return base::fail("Reasons must be 500 characters or fewer.");

  // These three names are listed because `moderate` would treat any other as an unban.
  if (*action == "kick" || *action == "ban" || *action == "unban")
    co_return co_await moderate(state, *action, *user, *membership, std::move(reason));
  if (*action == "role") co_return co_await change_role(state, payload, *user, *membership);
  co_return base::fail(std::string(kNotPermittedText));
}

}  // namespace tovan::bridge
