/*
 * Adapts a core::Application to the CorePort interface, so that host code depends on the interface
 * alone. Commands go straight to the matching core function with their arguments unchanged, and
 * the answers come back unchanged too; no check, lock or cached state is added on the way. The one
 * thing kept is a shared pointer to the Application, which the port holds alive for as long as it
 * exists.
 */
#include "desktop/core_port.h"

#include <boost/json.hpp>

#include "core/account_commands.h"
#include "core/application.h"
#include "core/attachment_staging.h"

namespace tovan::desktop {

namespace {

class ApplicationPort final : public CorePort {
 public:
  // The pointer must not be null: the methods dereference it without a check.
  explicit ApplicationPort(std::shared_ptr<core::Application> app) : app_(std::move(app)) {}

  // Refers into the Application, so the reference lasts only as long as something keeps that
  // object alive.
  const std::filesystem::path& config_dir() const override { return app_->config_dir; }
  std::uint64_t epoch() const override { return app_->epoch.load(); }

  // The epoch is the caller's and is not read afresh, so a command built for an earlier account
  // keeps the earlier number.
  base::Result<boost::json::value> dispatch_command(std::string_view name, boost::json::value payload,
                                                    std::uint64_t epoch) override {
    return core::dispatch_command(*app_, name, std::move(payload), epoch);
  }
  base::Result<std::vector<boost::json::value>> next_events() override { return core::next_events(*app_); }
  base::Result<boost::json::object> build_snapshot() override { return core::build_snapshot(*app_); }
  base::Result<boost::json::object> restore_saved_account() override {
    return core::restore_saved_account(*app_);
  }
  base::Result<boost::json::object> sign_in_account(std::string_view homeserver, std::string_view user_id,
                                                    base::SecretView password) override {
    return core::sign_in_account(*app_, homeserver, user_id, password);
  }
  base::Result<boost::json::object> disconnect_current_account(std::uint64_t epoch) override {
    return core::disconnect_current_account(*app_, epoch);
  }
  base::Status stop_sync_and_save() override { return core::stop_sync_and_save(*app_); }
  base::Status resume_sync() override { return core::resume_sync(*app_); }
  void set_window_focused(bool focused) override { core::set_window_focused(*app_, focused); }
  base::Result<boost::json::object> stage_attachment_file(const std::filesystem::path& path,
                                                          std::uint64_t epoch) override {
    return core::stage_attachment_file(*app_, path, epoch);
  }
  base::Result<boost::json::object> stage_pasted_attachment(std::string_view name, base::ByteView bytes,
                                                            std::uint64_t epoch) override {
    return core::stage_pasted_attachment(*app_, name, bytes, epoch);
  }
  base::Result<base::Bytes> load_attachment_image(std::string_view id, std::uint64_t epoch) override {
    return core::load_attachment_image(*app_, id, epoch);
  }
  base::Result<std::pair<std::uint64_t, std::string>> require_open_conversation() override {
    return core::require_open_conversation(*app_);
  }
  // Gives a copy of the pointer, so a worker can go on using the store after this call; it may be
  // null.
  std::shared_ptr<core::CredentialStore> credentials() override { return app_->credentials; }

 private:
  std::shared_ptr<core::Application> app_;
};

}  // namespace

std::shared_ptr<CorePort> make_core_port(std::shared_ptr<core::Application> app) {
  return std::make_shared<ApplicationPort>(std::move(app));
}

}  // namespace tovan::desktop
