// Received files leave the program as the user asks: "Copy image" puts an upright picture on the X
// clipboard, "Download image" and "Download attachment" save through the GTK save dialog (typed into
// as a user would), and the banner command turns the copied picture into a 3:1 banner.

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/files.h"
#include "tests/e2e/program_session.h"
#include "tests/support/test_pictures.h"

namespace tovan::test::e2e {
namespace {
namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What a shell command printed, and whether it ended with 0.
std::pair<bool, std::string> shell(const std::string& command) {
  std::string out;
  FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return {false, out};
  char buffer[4096];
  for (std::size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, got);
  return {pclose(pipe) == 0, out};
}

// The windows on screen large enough to be dialogs (GTK's helper windows and pop-ups are not).
std::set<std::string> visible_windows() {
  std::set<std::string> ids;
  auto [ok, out] = shell("xdotool search --onlyvisible --name '.*'");
  std::size_t at = 0;
  while (at < out.size()) {
    const auto end = out.find('\n', at);
    const std::string id = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? out.size() : end + 1;
    if (id.empty()) continue;
    const std::string geometry = shell("xdotool getwindowgeometry " + id).second;
    const auto size = geometry.find("Geometry: ");
    if (size == std::string::npos) continue;
    int width = 0, height = 0;
    if (std::sscanf(geometry.c_str() + size + 10, "%dx%d", &width, &height) == 2 && width >= 200 && height >= 100) {
      ids.insert(id);
    }
  }
  return ids;
}

// A window on screen now that was not in `before` nor in `also`, waited for up to `limit`.
std::string new_window(const std::set<std::string>& before, const std::string& also, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  do {
    for (const auto& id : visible_windows()) {
      if (!before.contains(id) && id != also) return id;
    }
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < until);
  return {};
}

// Width and height from a PNG's header.
std::pair<std::uint32_t, std::uint32_t> png_size(const std::string& png) {
  if (png.size() < 24 || png.compare(1, 3, "PNG") != 0) return {0, 0};
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t(std::uint8_t(png[at])) << 24) | (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(png[at + 2])) << 8) | std::uint32_t(std::uint8_t(png[at + 3]));
  };
  return {be32(16), be32(20)};
}

class ImageCopiedAndFileSaved : public ProgramSession {
 protected:
  static inline const std::string photo_ = tovan::testing::red_blue_jpeg(120, 60, 6);
  static inline const std::string pdf_ = "%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n";
  static inline std::string clipboard_png_;

  static fs::path downloads() { return home() / "Downloads"; }

  // The second user uploads the bytes and sends them as a message of `msgtype`.
  static void friend_sends_file(const std::string& body, const std::string& msgtype, const std::string& mimetype,
                                const std::string& bytes) {
    auto uploaded = must(client_request(server_, friend_, "POST",
                                        "/_matrix/media/v3/upload?filename=" + body, bytes),
                         "upload " + body);
    if (uploaded.status != 200) throw std::runtime_error("upload of " + body + " answered " + uploaded.body);
    const json::value answer = uploaded.json();
    if (!answer.is_object() || !answer.as_object().contains("content_uri")) throw std::runtime_error("no content URI");
    json::object content{{"msgtype", msgtype},
                         {"body", body},
                         {"url", answer.at("content_uri")},
                         {"info", {{"mimetype", mimetype}, {"size", bytes.size()}}}};
    must(send_event(server_, friend_, lounge_, "m.room.message", content), "send " + body);
  }

  // Waits for the save dialog to show over the program, types the path into its name field and
  // presses Enter; then, when `confirm_replace`, answers the overwrite question with "Replace".
  static void answer_save_dialog(const std::set<std::string>& before, const fs::path& path, bool confirm_replace) {
    const std::string dialog = new_window(before, "", 10s);
    ASSERT_FALSE(dialog.empty()) << "no save dialog showed";
    std::this_thread::sleep_for(500ms);  // the name field takes the focus once the dialog is mapped
    ASSERT_TRUE(shell("xdotool windowfocus --sync " + dialog + " key --clearmodifiers ctrl+a type --delay 20 '" +
                      path.string() + "'").first);
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(shell("xdotool key --clearmodifiers Return").first);
    if (!confirm_replace) return;
    // A name that exists may first be offered for completion: Enter then takes it, and a second
    // Enter confirms the dialog.
    std::string question = new_window(before, dialog, 1500ms);
    if (question.empty()) {
      ASSERT_TRUE(shell("xdotool key --clearmodifiers Return").first);
      question = new_window(before, dialog, 10s);
    }
    ASSERT_FALSE(question.empty()) << "no overwrite confirmation showed";
    std::this_thread::sleep_for(300ms);
    // "Replace" by its access key: Enter would answer whichever button has the focus.
    ASSERT_TRUE(shell("xdotool windowfocus --sync " + question + " key --clearmodifiers alt+r").first);
  }

  static void wait_for_file(const fs::path& path, const std::string& bytes) {
    for (int i = 0; i < 100; ++i) {
      auto read = base::read_file(path);
      if (read && *read == bytes) return;
      std::this_thread::sleep_for(100ms);
    }
  }

  static bool executable(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) != 0 || (info.st_mode & 0111) != 0;
  }
};

TEST_F(ImageCopiedAndFileSaved, SecondUserSendsAPdfAndATurnedPhoto) {
  sign_in();
  fs::create_directories(downloads());
  friend_sends_file("report.pdf", "m.file", "application/pdf", pdf_);
  friend_sends_file("turned.jpg", "m.image", "image/jpeg", photo_);
  open_room("Demo lounge");
  wait_for_timeline("the PDF", "report.pdf");
  page().wait_until("the photo's tile", "return !!document.querySelector('.timeline .media-image img');", 60s);
}

TEST_F(ImageCopiedAndFileSaved, CopyImageFromTheMessageMenuPutsItUprightOnTheClipboard) {
  page().execute("const tile = document.querySelector('.timeline .media-image');"
                 "tile.closest('article').querySelector('button[aria-label=\"More message actions\"]').click(); return 1;");
  page().click(page().find_xpath("//button[@role='menuitem'][normalize-space()='Copy image']"));
  for (int i = 0; i < 100 && png_size(clipboard_png_).first == 0; ++i) {
    clipboard_png_ = shell("timeout 10 xclip -selection clipboard -t image/png -o").second;
    if (png_size(clipboard_png_).first == 0) std::this_thread::sleep_for(200ms);
  }
  // Stored 120 × 60 with orientation 6: upright it is 60 wide and 120 high.
  EXPECT_EQ(png_size(clipboard_png_), (std::pair<std::uint32_t, std::uint32_t>{60, 120}));
}

TEST_F(ImageCopiedAndFileSaved, DownloadImageFromTheViewerSavesTheSentBytes) {
  page().click(page().find(".timeline .media-image"));
  page().wait_until("the viewer", "return !!document.querySelector('.media-viewer img.viewer-picture');");
  const auto before = visible_windows();
  page().click(page().find(".media-viewer button[aria-label=\"Download image\"]"));
  const fs::path target = downloads() / "holiday.jpg";
  answer_save_dialog(before, target, false);
  wait_for_file(target, photo_);
  EXPECT_EQ(base::read_file(target).value_or(""), photo_);
  EXPECT_FALSE(executable(target));
  // The viewer says that it was saved, and where.
  page().wait_until("the saved line",
                    "return document.querySelector('.media-viewer .viewer-alert')?.textContent === " +
                        json::serialize(json::value("Image saved to " + target.string())) + ";");
  page().click(page().find(".media-viewer button.viewer-close"));
  page().wait_until("the viewer to close", "return !document.querySelector('.media-viewer');");
}

TEST_F(ImageCopiedAndFileSaved, DownloadAttachmentSavesThePdfAndReplacesItWhole) {
  const fs::path target = downloads() / "report.pdf";
  auto before = visible_windows();
  page().execute("[...document.querySelectorAll('.timeline .file-card')].find((b) => b.innerText.includes('report.pdf')).click();"
                 "return 1;");
  answer_save_dialog(before, target, false);
  wait_for_file(target, pdf_);
  ASSERT_EQ(base::read_file(target).value_or(""), pdf_);
  EXPECT_FALSE(executable(target));

  // Saved again onto the same file (changed meanwhile) through the overwrite question: one whole file.
  ASSERT_TRUE(base::write_file_atomic(target, std::string_view("stale")));
  page().wait_until("the file card's download button",
                    "return !!document.querySelector('.timeline button.media-save[aria-label=\"Download attachment\"]');");
  before = visible_windows();
  // The button shows on hover: clicked from the page, as the pointer would.
  page().execute("document.querySelector('.timeline button.media-save[aria-label=\"Download attachment\"]').click(); return 1;");
  answer_save_dialog(before, target, true);
  wait_for_file(target, pdf_);
  EXPECT_EQ(base::read_file(target).value_or(""), pdf_);
  EXPECT_FALSE(executable(target));
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(downloads())) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"holiday.jpg", "report.pdf"}));
}

// Until the profile page has its banner editor, the command goes over the page's own host channel.
TEST_F(ImageCopiedAndFileSaved, CopiedPictureBecomesA3To1Banner) {
  ASSERT_NE(png_size(clipboard_png_).first, 0u) << "no picture was copied";
  const json::value answer = page().execute_async(
      "const done = arguments[arguments.length - 1];"
      "window.webkit.messageHandlers.tovan.postMessage({kind: 'invoke', command: 'prepare_banner', "
      "args: {base64: arguments[0], x: 0.5, y: 0.5, zoom: 1}}).then((value) => done({ok: true, value}), "
      "(e) => done({ok: false, error: String(e && e.message || e)}));",
      json::array{json::value(base::encode_base64(clipboard_png_))});
  ASSERT_TRUE(answer.is_object() && answer.at("ok") == true) << json::serialize(answer);
  const auto& value = answer.at("value").as_object();
  EXPECT_EQ(value.at("contentType"), "image/png");
  const std::string banner = base::to_string(must(base::decode_base64(value.at("base64").as_string()), "the banner"));
  const auto [width, height] = png_size(banner);
  EXPECT_EQ(width, 60u);
  EXPECT_EQ(height, 20u);
}

}  // namespace
}  // namespace tovan::test::e2e
