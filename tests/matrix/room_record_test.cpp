/*
 * Writes room records to JSON, reads them back and compares the two, once with a nearly untouched
 * record and once with every compared field set to a value that is awkward to store or easy to
 * lose.
 */
#include <gtest/gtest.h>

#include "matrix/detail/room_record.h"

using namespace tovan::matrix;
using stored::RoomRecord;

namespace {

// Compares field by field, so a field added to the record stays unchecked until it gets a line
// here.
void expect_same(const RoomRecord& a, const RoomRecord& b) {
  EXPECT_EQ(a.room_id, b.room_id);
  EXPECT_EQ(a.membership, b.membership);
  EXPECT_EQ(a.heroes, b.heroes);
  EXPECT_EQ(a.joined_count, b.joined_count);
  EXPECT_EQ(a.invited_count, b.invited_count);
  EXPECT_EQ(a.server_notifications, b.server_notifications);
  EXPECT_EQ(a.server_highlights, b.server_highlights);
  EXPECT_EQ(a.unread.messages, b.unread.messages);
  EXPECT_EQ(a.unread.notifications, b.unread.notifications);
  EXPECT_EQ(a.unread.highlights, b.unread.highlights);
  // Stops this function when only one side has a latest event, so neither is dereferenced while
  // empty.
  ASSERT_EQ(a.latest.has_value(), b.latest.has_value());
  if (a.latest) {
    EXPECT_EQ(a.latest->event_id, b.latest->event_id);
    EXPECT_EQ(a.latest->type, b.latest->type);
    EXPECT_EQ(a.latest->sender, b.latest->sender);
    EXPECT_EQ(a.latest->origin_server_ts, b.latest->origin_server_ts);
  }
  EXPECT_EQ(a.prev_batch, b.prev_batch);
  EXPECT_EQ(a.members_complete, b.members_complete);
  EXPECT_EQ(a.encryption_checked, b.encryption_checked);
  EXPECT_EQ(a.is_direct_invite, b.is_direct_invite);
  EXPECT_EQ(a.typing, b.typing);
  EXPECT_EQ(a.notification_mode, b.notification_mode);
}

}  // namespace

TEST(RoomRecord, ReadsBackWhatItWrites) {
  RoomRecord bare;
  bare.room_id = "!bare:x";

  RoomRecord full;
  // The quote and the backslash must be escaped in JSON.
  full.room_id = "!r\"oom\\:x";
  full.membership = "invite";
  full.heroes = std::vector<std::string>{"@a:x", "@\u00e9\n:x"};
  // This is 2^64 - 1, which would not survive a detour through a signed 64-bit integer or a
  // double.
  full.joined_count = 18'446'744'073'709'551'615ull;
  full.invited_count = 0;
  full.server_notifications = 4;
  full.server_highlights = 1;
  full.unread = {7, 3, 2};
  full.latest = LatestEvent{"$e", "m.room.message", "@b:x", -5};
  full.prev_batch = "";
  full.members_complete = true;
  full.encryption_checked = true;
  full.is_direct_invite = true;
  full.typing = {"@c:x", "@d:x"};
  full.notification_mode = "mentions";

  for (const RoomRecord* record : {&bare, &full}) {
    auto text = record->to_json();
    auto read = RoomRecord::from_json(text);
    ASSERT_TRUE(read) << text;
    expect_same(*record, *read);
  }
}
