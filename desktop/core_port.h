#pragma once
// The host's one road into the core. The real program passes the Application through
// make_core_port; the host's own tests pass a fake, so the host's rules are tested without a
// Matrix account.

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "base/secret.h"

namespace tovan::core {
class Application;
class CredentialStore;
}

namespace tovan::desktop {

class CorePort {
 public:
  virtual ~CorePort() = default;

  virtual const std::filesystem::path& config_dir() const = 0;
  virtual std::uint64_t epoch() const = 0;

  virtual base::Result<boost::json::value> dispatch_command(std::string_view name, boost::json::value payload,
                                                            std::uint64_t epoch) = 0;
  virtual base::Result<std::vector<boost::json::value>> next_events() = 0;
  virtual base::Result<boost::json::object> build_snapshot() = 0;
  virtual base::Result<boost::json::object> restore_saved_account() = 0;
  virtual base::Result<boost::json::object> sign_in_account(std::string_view homeserver, std::string_view user_id,
                                                            base::SecretView password) = 0;
  virtual base::Result<boost::json::object> disconnect_current_account(std::uint64_t epoch) = 0;
  virtual base::Status stop_sync_and_save() = 0;
  virtual base::Status resume_sync() = 0;
  virtual void set_window_focused(bool focused) = 0;

  // Attachment staging in the signed-in account's vault folder, under the epoch the page's view
  // was built for; each gives a StagedAttachment record.
  virtual base::Result<boost::json::object> stage_attachment_file(const std::filesystem::path& path,
                                                                  std::uint64_t epoch) = 0;
  virtual base::Result<boost::json::object> stage_pasted_attachment(std::string_view name, base::ByteView bytes,
                                                                    std::uint64_t epoch) = 0;
  // The bytes of a staged image exactly as staged, once they pass the image check.
  virtual base::Result<base::Bytes> load_attachment_image(std::string_view id, std::uint64_t epoch) = 0;
  // The account epoch and room of the open conversation, for files dropped on the window.
  virtual base::Result<std::pair<std::uint64_t, std::string>> require_open_conversation() = 0;
  // The credential store the core keeps accounts and service keys in; none without one.
  virtual std::shared_ptr<core::CredentialStore> credentials() { return nullptr; }
};

std::shared_ptr<CorePort> make_core_port(std::shared_ptr<core::Application> app);

}  // namespace tovan::desktop
