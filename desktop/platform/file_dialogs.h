#pragma once
// The system's file dialogs over the main window: "Attach files" (open, several files) and the save
// dialog of media downloads ("Save file", opening in the Downloads folder). Workers wait for the answer; the dialogs themselves live on the main
// thread, where driving programs may also read and answer the frontmost one.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/host_shell.h"

typedef struct _GtkWindow GtkWindow;

namespace tovan::desktop::platform {

inline constexpr char kSaveDialogTitle[] = "Save file";

class FileDialogs {
 public:
  explicit FileDialogs(std::function<GtkWindow*()> parent) : parent_(std::move(parent)) {}

  // Blocking workers only: each shows its dialog on the main thread and waits until it closes.
  std::optional<std::vector<ChosenFile>> choose_files(const std::string& title);
  std::optional<ChosenFile> choose_save_location(const std::string& suggested_name);

  // Main thread. The frontmost dialog's title, or empty when none is open.
  std::string front_title() const;
  // The name typed into the frontmost dialog when it is a save dialog, or empty.
  std::string front_save_name() const;
  // The folder the frontmost dialog shows when it is a save dialog, or empty.
  std::string front_save_folder() const;
  // Closes the frontmost dialog as the user would: with these items (paths or file: addresses)
  // chosen, or cancelled. False when none is open.
  bool answer_front(std::optional<std::vector<std::string>> items);

 private:
  struct Pending;
  using Answer = std::function<void(std::optional<std::vector<ChosenFile>>)>;
  void open(const std::string& title, bool save, const std::string& suggested_name, Answer answer);
  void closed(void* native, int response);
  void finish(void* native, std::optional<std::vector<ChosenFile>> chosen);

  std::function<GtkWindow*()> parent_;
  std::vector<void*> open_;  // GtkFileChooserNative*, main thread only
};

}  // namespace tovan::desktop::platform
