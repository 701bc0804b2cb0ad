#pragma once
// The named commands the page may send, how their arguments are read, and where each one runs.

#include <boost/json/fwd.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "base/secret.h"

namespace tovan::desktop {

struct DesktopState;

using CommandReply = std::function<void(base::Result<boost::json::value>)>;
// The answer of a command whose result is raw bytes rather than JSON (a staged image). The
// receiver may overwrite the bytes once it has passed them on.
using BinaryReply = std::function<void(base::Result<base::Bytes>&)>;
// The answer of a core command as the compact JSON text the page receives, when the receiver
// takes text: a command may then write its answer without building it (a search page).
using TextReply = std::function<void(base::Result<std::string>)>;

// Runs a command from the page. Synchronous commands answer before this returns; the others
// answer later from a blocking worker. A name outside the table is refused with a text naming it.
// Commands with a binary result answer through `binary_reply`; core commands through `text_reply`
// when one is given; every other one through `reply`.
void dispatch_host_command(DesktopState& state, std::string_view name, boost::json::value args,
                           CommandReply reply, BinaryReply binary_reply = nullptr, TextReply text_reply = nullptr);

// Copies a text member into a Secret and overwrites the member's bytes with zeros; nullopt when the
// member is missing or not text.
std::optional<base::Secret> take_secret_member(boost::json::object& object, std::string_view key);

}  // namespace tovan::desktop
