#pragma once
// Small per-account marks kept in the feature vault (vault.bin) and read back through the
// snapshot's `features`: the personal settings, the readiness checklist and how often each emoji
// was used; and the diagnostics report of safe counts. Every handler checks the account epoch
// before and after taking the vault lock and holds the lock through its write.

#include <boost/json/fwd.hpp>

#include <cstddef>
#include <string_view>

#include "base/result.h"

namespace tovan::core {

class Application;
struct Account;

inline constexpr std::size_t kEmojiKeyLimit = 2048;

// The checks of `personalSettings` before anything is sent: both quiet-hour bounds whole minutes
// of the day written as plain integers ("Invalid quiet hours"), the three switches bools
// ("Invalid personal setting").
base::Status check_personal_settings(const boost::json::value& settings);

// `personalSettings`, once the settings are in the personal metadata room: they replace the
// vault's `settings` whole (members beyond the known five too). Answers a copy of them.
base::Result<boost::json::value> save_personal_settings(Application& app, Account& account,
                                                        const boost::json::value& settings);

// `readiness`: each of readinessDismissed, recoveryKeyStoredSafely and notificationTestConfirmed
// given as a bool is stored; vault.bin is written even when none was. Answers null.
base::Result<boost::json::value> readiness_flags(Application& app, Account& account,
                                                 const boost::json::value& payload);

// `diagnostics`: version, architecture, platform and counts; nothing that names the account,
// its rooms or its messages.
base::Result<boost::json::value> collect_diagnostics(Application& app, Account& account);

// `emojiUsage`: one more use of `emoji` (count saturating, lastUsed now); an `image` object
// must carry a valid mxc URI and is kept with its `pack`. Answers null.
base::Result<boost::json::value> record_emoji_usage(Application& app, Account& account,
                                                    const boost::json::value& payload);

}  // namespace tovan::core
