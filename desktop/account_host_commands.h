#pragma once
// The three host commands that start, change and end the page's use of the account. Each blocks
// (runs on a blocking worker) and answers the core's snapshot.

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "base/secret.h"

namespace tovan::desktop {

struct DesktopState;

inline constexpr char account_connection_file[] = "account-connection.json";

base::Result<boost::json::object> bootstrap(DesktopState& state, bool resume);
// The start's first bootstrap (without resume), begun when the program starts, beside the page's
// loading, so that the restore does not wait for the page to ask. The page's first bootstrap
// takes its answer (waiting for it); every later one, and one with resume, runs anew.
void start_first_bootstrap(DesktopState& state);
base::Result<boost::json::object> answer_bootstrap(DesktopState& state, bool resume);
base::Result<boost::json::object> sign_in(DesktopState& state, std::string_view homeserver, std::string_view user_id,
                                          base::SecretView password);
base::Result<boost::json::object> disconnect_account(DesktopState& state, std::uint64_t epoch);

}  // namespace tovan::desktop
