#pragma once
// The signed-in user's own profile: reading it with a local copy of the avatar,
// and setting or clearing the display name.

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/result.h"
#include "bridge/rooms/avatars.h"

namespace tovan::matrix {
class Client;
}

namespace tovan::bridge {

inline constexpr std::size_t kMaxDisplayNameLength = 255;  // code points of the trimmed name
inline constexpr std::chrono::seconds kOwnAvatarWait{3};
inline constexpr std::uint64_t kOwnAvatarSize = 96;

// {avatarMxcUri, avatarPath, displayName} from the homeserver's profile; an avatar that is
// not cached yet is downloaded for at most three seconds, else its path is null.
boost::asio::awaitable<base::Result<boost::json::value>> handle_get_profile(std::shared_ptr<matrix::Client> client,
                                                                            AvatarCachePath cache);

// Reads {displayName}, trims it (blank clears the name) and checks its length before it
// looks at the sign-in; answers {}.
boost::asio::awaitable<base::Result<boost::json::value>> handle_set_display_name(
    std::shared_ptr<matrix::Client> client, boost::json::value payload);

inline constexpr std::uint64_t kLargestAvatarUpload = 10u << 20;  // bytes

// Checks the payload (type, size, base64, signature) before the sign-in and sends nothing until
// all pass; uploads, sets the avatar and keeps the exact bytes in the avatar cache. Answers
// {localPath, mxcUri}; localPath is null when the cache file could not be written.
boost::asio::awaitable<base::Result<boost::json::value>> handle_upload_avatar(std::shared_ptr<matrix::Client> client,
                                                                              boost::json::value payload,
                                                                              AvatarCachePath cache);

// Clears the avatar on the homeserver; cache files stay. Answers {}.
boost::asio::awaitable<base::Result<boost::json::value>> handle_remove_avatar(std::shared_ptr<matrix::Client> client);

}  // namespace tovan::bridge
