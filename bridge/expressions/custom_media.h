#pragma once
// "customMedia": a local file for an mxc image (custom emoji, stickers, pack images, banners),
// at once from the avatar cache, else later through a `customImageUpdates` entry of a
// background fetch.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tovan::matrix {
class Client;
}

namespace tovan::bridge {

struct BridgeState;

inline constexpr std::chrono::seconds kCustomImageTimeLimit{12};
inline constexpr std::size_t kCustomImageByteLimit = 4u << 20;
inline constexpr std::size_t kCustomImagePermits = 4;

// The thumbnail edge a payload's `size` asks for: a plain non-negative integer clamped to
// 32 … 640, anything else 128.
std::uint64_t custom_image_size(const boost::json::value* size);

// "custom-v2:<original>:<size>:<mxc URI>", the avatar cache key of one request.
std::string custom_image_key(bool original, std::uint64_t size, std::string_view mxc_uri);

// {localPath} for a cached key; otherwise starts one fetch and gives {localPath: null,
// pending: true}. Never waits on the network.
base::Result<boost::json::value> handle_custom_media(BridgeState& state, std::shared_ptr<matrix::Client> client,
                                                     const boost::json::value& payload,
                                                     boost::asio::any_io_executor executor);

// One image (thumbnail, falling back to the whole file; or the whole file) stored at `path`;
// its path as text, or the failure's text. Holds one of the process's four permits.
boost::asio::awaitable<base::Result<std::string>> download_custom_image(std::shared_ptr<matrix::Client> client,
                                                                       std::string mxc_uri, std::uint64_t size,
                                                                       bool original, std::filesystem::path path);

}  // namespace tovan::bridge
