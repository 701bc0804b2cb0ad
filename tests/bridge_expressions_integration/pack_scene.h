#pragma once
// What the image pack tests share: the room-management scene, with packs and the account's
// global list written over the Matrix API as another device or another member would.

#include <boost/json.hpp>

#include <string>

#include "base/json.h"
#include "bridge/expressions/image_packs.h"
#include "bridge/management/room_state.h"
#include "management_scene.h"

namespace tovan::bridge::testing {

class PackScene : public ManagementScene {
 protected:
  void TearDown() override {
    image_pack_test_hooks() = {};
    ManagementScene::TearDown();
  }

  static boost::json::object pack(std::string_view name, boost::json::object images) {
    return boost::json::object{{"pack", boost::json::object{{"display_name", name}}}, {"images", std::move(images)}};
  }
  std::string image_url(std::string_view id) { return "mxc://" + server.server_name + "/" + std::string(id); }
  boost::json::object image(std::string_view id) { return boost::json::object{{"url", image_url(id)}}; }

  static std::string account_data_path(const test::TestUser& user, std::string_view type) {
    return "/_matrix/client/v3/user/" + test::encode_path_segment(user.user_id) + "/account_data/" +
           test::encode_path_segment(type);
  }
  // The account data content as the server holds it; null when absent.
  boost::json::value account_data(const test::TestUser& user, std::string_view type) {
    auto answer = test::client_request(server, user, "GET", account_data_path(user, type));
    EXPECT_TRUE(answer) << (answer ? "" : answer.error());
    if (!answer || answer->status != 200) return nullptr;
    return boost::json::parse(answer->body);
  }
  void put_account_data(const test::TestUser& user, std::string_view type, const boost::json::value& content) {
    auto put = test::client_call(server, user, "PUT", account_data_path(user, type), content);
    EXPECT_TRUE(put) << (put ? "" : put.error());
  }

  boost::json::value list(std::string_view room) { return ok("imagePacksList", boost::json::object{{"roomId", room}}); }
};

}  // namespace tovan::bridge::testing
