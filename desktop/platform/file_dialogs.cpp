#include "desktop/platform/file_dialogs.h"
#include "desktop/platform/main_loop.h"

#include <gtk/gtk.h>

#include <future>
#include <memory>

namespace tovan::desktop::platform {

// The answer of one dialog, given once: a dialog dropped without a response counts as cancelled.
struct FileDialogs::Pending {
  Answer answer;
  bool save = false;
  ~Pending() {
    if (answer) answer(std::nullopt);
  }
};

std::optional<std::vector<ChosenFile>> FileDialogs::choose_files(const std::string& title) {
  auto chosen = std::make_shared<std::promise<std::optional<std::vector<ChosenFile>>>>();
  auto answer = chosen->get_future();
  on_main([this, title, chosen] {
    open(title, false, {}, [chosen](std::optional<std::vector<ChosenFile>> items) { chosen->set_value(std::move(items)); });
  });
  return answer.get();
}

std::optional<ChosenFile> FileDialogs::choose_save_location(const std::string& suggested_name) {
  auto chosen = std::make_shared<std::promise<std::optional<ChosenFile>>>();
  auto answer = chosen->get_future();
  on_main([this, suggested_name, chosen] {
    open({}, true, suggested_name, [chosen](std::optional<std::vector<ChosenFile>> items) {
      if (items && !items->empty()) {
        chosen->set_value(std::move(items->front()));
      } else {
        chosen->set_value(std::nullopt);
      }
    });
  });
  return answer.get();
}

namespace {

// Where a received file is saved by default: the user's Downloads folder where the desktop names one
// that exists, else the home folder, never the program's working folder.
std::string save_start_folder() {
  const gchar* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (downloads != nullptr && g_file_test(downloads, G_FILE_TEST_IS_DIR)) return downloads;
  return g_get_home_dir();
}

}  // namespace

void FileDialogs::open(const std::string& title, bool save, const std::string& suggested_name, Answer answer) {
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(save ? kSaveDialogTitle : title.c_str(), parent_(),
                                  save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  if (save) {
    gtk_file_chooser_set_current_folder(chooser, save_start_folder().c_str());
    gtk_file_chooser_set_current_name(chooser, suggested_name.c_str());
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_local_only(chooser, TRUE);
  } else {
    gtk_file_chooser_set_select_multiple(chooser, TRUE);
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  g_object_set_data_full(G_OBJECT(dialog), "answer", new Pending{std::move(answer), save},
                         [](gpointer data) { delete static_cast<Pending*>(data); });
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* native, gint response, gpointer self) {
                     static_cast<FileDialogs*>(self)->closed(native, response);
                   }),
                   this);
  open_.push_back(dialog);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void FileDialogs::closed(void* native, int response) {
  std::optional<std::vector<ChosenFile>> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    chosen.emplace();
    GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(native));
    for (GSList* item = files; item != nullptr; item = item->next) {
      GFile* file = G_FILE(item->data);
      if (gchar* path = g_file_get_path(file); path != nullptr) {
        chosen->push_back({path, false});
        g_free(path);
      } else {
        gchar* uri = g_file_get_uri(file);
        chosen->push_back({uri != nullptr ? uri : "", true});
        g_free(uri);
      }
    }
    g_slist_free_full(files, g_object_unref);
  }
  finish(native, std::move(chosen));
}

void FileDialogs::finish(void* native, std::optional<std::vector<ChosenFile>> chosen) {
  auto* pending = static_cast<Pending*>(g_object_get_data(G_OBJECT(native), "answer"));
  if (pending != nullptr && pending->answer) {
    std::exchange(pending->answer, nullptr)(std::move(chosen));
  }
  std::erase(open_, native);
  gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(native));
  g_object_unref(native);
}

std::string FileDialogs::front_title() const {
  if (open_.empty()) return {};
  const char* title = gtk_native_dialog_get_title(GTK_NATIVE_DIALOG(open_.front()));
  return title != nullptr ? title : "";
}

std::string FileDialogs::front_save_folder() const {
  if (open_.empty()) return {};
  auto* pending = static_cast<Pending*>(g_object_get_data(G_OBJECT(open_.front()), "answer"));
  if (pending == nullptr || !pending->save) return {};
  gchar* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(open_.front()));
  std::string out = folder != nullptr ? folder : "";
  g_free(folder);
  return out;
}

std::string FileDialogs::front_save_name() const {
  if (open_.empty()) return {};
  auto* pending = static_cast<Pending*>(g_object_get_data(G_OBJECT(open_.front()), "answer"));
  if (pending == nullptr || !pending->save) return {};
  gchar* name = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(open_.front()));
  std::string out = name != nullptr ? name : "";
  g_free(name);
  return out;
}

bool FileDialogs::answer_front(std::optional<std::vector<std::string>> items) {
  if (open_.empty()) return false;
  void* native = open_.front();
  gtk_native_dialog_hide(GTK_NATIVE_DIALOG(native));
  std::optional<std::vector<ChosenFile>> chosen;
  if (items) {
    chosen.emplace();
    for (auto& item : *items) {
      const bool is_url = item.rfind("file:", 0) == 0;
      chosen->push_back({std::move(item), is_url});
    }
  }
  finish(native, std::move(chosen));
  return true;
}

}  // namespace tovan::desktop::platform
