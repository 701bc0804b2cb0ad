#pragma once
// "imageUpload": one small PNG, JPEG or GIF, given as base64, stored in the media repository.

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include <memory>

#include "base/result.h"

namespace tovan::matrix {
class Client;
}

namespace tovan::bridge {

// {base64, contentType} -> {mxcUri}; every check runs before anything is uploaded.
boost::asio::awaitable<base::Result<boost::json::value>> handle_image_upload(std::shared_ptr<matrix::Client> client,
                                                                            const boost::json::value& payload);

}  // namespace tovan::bridge
