/*
 * Drives the copy_image, save_media and prepare_banner commands through dispatch_host_command and
 * compares their answers as text. Google Test builds the fixture anew for each test, and SetUp
 * points XDG_DATA_HOME into its temporary folder before the first command runs. Pictures come from
 * files there or from images staged in the fake core under an attachment id. The fake shell plays
 * the desktop: a test first sets its save answer or clipboard error, runs the command, then looks
 * at the clipboard, the suggested names or the files on disk. The banner tests reuse that fixture
 * but send the picture as base64 and measure the PNG that comes back.
 */
#include "desktop/image_actions.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <optional>

#include "base/base64.h"
#include "base/files.h"
#include "base/json.h"
#include "core/images.h"
#include "desktop/banner_command.h"
#include "desktop/desktop_state.h"
#include "desktop/host_commands.h"
#include "desktop/media_access.h"
#include "desktop/media_save.h"
#include "tests/desktop/fake_core.h"
#include "tests/desktop/fake_shell.h"
#include "tests/desktop/temp_folder.h"
#include "tests/support/test_pictures.h"

namespace tovan::desktop {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using testing::FakeCore;
using testing::FakeShell;

// A PNG whose header claims these dimensions and that ends right after it.
std::string png_header_claiming(std::uint32_t width, std::uint32_t height) {
  // Starts from a real 1 x 1 PNG, so everything except the dimensions is well formed.
  core::Image one{1, 1, 3, 8, {1, 2, 3}};
  std::string png = *core::encode_png(one);
  // PNG stores both numbers high byte first, width at offset 16 and height at 20: 40,001 becomes
  // 00 00 9C 41. The header's checksum keeps its old value, so a test that expects the size error
  // relies on the size being judged before the checksum.
  for (int i = 0; i < 4; ++i) {
    png[16 + i] = static_cast<char>(width >> (24 - 8 * i));
    png[20 + i] = static_cast<char>(height >> (24 - 8 * i));
  }
  // 33 bytes are the 8-byte signature and the header chunk: 4 for its length, 4 for its type, 13
  // of data and 4 of checksum.
  return png.substr(0, 33);
}

// A JPEG whose frame header claims 65,535 x 65,535.
std::string jpeg_claiming_65535_square() {
  // Starts as a valid 16 x 16 picture without an orientation.
  std::string jpeg = tovan::testing::red_blue_jpeg(16, 16, std::nullopt);
  // The search begins after the two-byte start marker, and its bound keeps the writes up to i + 8
  // inside the string.
  for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
    if (static_cast<unsigned char>(jpeg[i]) == 0xFF && static_cast<unsigned char>(jpeg[i + 1]) == 0xC0) {
      // After the marker FF C0 come two length bytes and one for the precision, so height is at i
      // + 5 and i + 6, width at i + 7 and i + 8. Filling all four with FF gives 65,535 each way.
      for (int k = 5; k <= 8; ++k) jpeg[i + k] = static_cast<char>(0xFF);
      break;
    }
  }
  return jpeg;
}

// The program's cache roots in the data home with cached media, an account store beside them, and
// a file outside that a link in the cache points to.
struct ImageActions : ::testing::Test {
  // Declared first because the paths and the core below are built from it; members are initialised
  // in this order.
  testing::TempFolder folder;
  fs::path data_home = folder.path() / "data";
  fs::path roots = data_home / "korvane";
  fs::path cache = roots / "cache" / "media";
  fs::path account_store = roots / "accounts" / "store" / "state.sqlite3";
  FakeShell shell;
  std::shared_ptr<FakeCore> core = std::make_shared<FakeCore>(folder.path());
  // Built from the core and the shell, so it has to stay below both; it is also destroyed before
  // them.
  DesktopState state{core, shell};
  // Stays empty when the variable was not set, which tells TearDown to unset it instead of
  // restoring an empty value.
  std::optional<std::string> saved_data_home;
  // Stored 40 wide and 20 high with orientation 6, a quarter turn, so upright it is 20 x 40. Tests
  // tell from the size alone whether the turn was applied.
  const std::string turned = tovan::testing::red_blue_jpeg(40, 20, 6);

  void SetUp() override {
    // The text is copied because the pointer from getenv may not outlive the setenv below.
    if (const char* d = std::getenv("XDG_DATA_HOME")) saved_data_home = d;
    setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    write(cache / "turned.jpg", turned);
    write(roots / "temp" / "media-1" / "report.pdf", "%PDF-1.7 report");
    write(account_store, "account store");
    write(folder.path() / "outside.jpg", turned);
    fs::create_symlink(folder.path() / "outside.jpg", cache / "outside-link.jpg");
  }
  void TearDown() override {
    if (saved_data_home) {
      setenv("XDG_DATA_HOME", saved_data_home->c_str(), 1);
    } else {
      unsetenv("XDG_DATA_HOME");
    }
  }
  static void write(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    // The stream is a temporary that closes at the end of the statement, so the bytes are in the
    // file before the next step reads it.
    std::ofstream(file, std::ios::binary) << bytes;
  }

  // Turns an answer into one string: compact JSON on success, so a command without a result gives
  // "null", and "error: " plus the text on failure. The callback writes to a local by reference,
  // so a command run here has to answer before dispatch_host_command returns; otherwise the check
  // below fails.
  std::string run(std::string_view name, json::value args) {
    std::optional<std::string> answer;
    dispatch_host_command(state, name, std::move(args), [&](base::Result<json::value> result) {
      answer = result ? base::write_compact(*result) : "error: " + result.error();
    });
    EXPECT_TRUE(answer) << name << " gave no answer";
    return answer.value_or("none");
  }
  // Sends the attachment id as an explicit null, which counts as not given. The default epoch of 1
  // is the one the fake core starts with.
  std::string copy_path(const fs::path& path, std::uint64_t epoch = 1) {
    return run("copy_image", json::object{{"path", path.string()}, {"attachmentId", nullptr}, {"epoch", epoch}});
  }
  // Gives the compact JSON of the saved path, "false" when the dialog is cancelled, or the error.
  std::string save(const fs::path& path, const std::string& name = "file") {
    return run("save_media", json::object{{"path", path.string()}, {"name", name}});
  }
  // The clipboard's size as "WxH", or "empty".
  std::string clipboard_size() const {
    auto picture = shell.clipboard();
    if (!picture) return "empty";
    return std::to_string(picture->width) + "x" + std::to_string(picture->height);
  }
};

TEST_F(ImageActions, OnlyRegularFilesInTheMediaFoldersAreCopiedOrSaved) {
  const std::string denied = "error: Media file access denied";
  shell.save_answer = ChosenFile{(folder.path() / "saved.jpg").string(), false};
  // A save answers where the file went.
  const std::string saved_here = json::serialize(json::value((folder.path() / "saved.jpg").string()));
  struct Case {
    fs::path path;
    std::string copied, saved;
  };
  // The order matters, because both successful saves go to the same file: the photo first, then
  // the report over it. The report shows that copying decodes while saving does not. The path with
  // ".." begins in the cache, climbs to the temporary folder and comes down again to the account
  // store, so comparing the text of its beginning would let it through.
  for (const auto& [path, copied, saved] : std::initializer_list<Case>{
           {cache / "turned.jpg", "null", saved_here},
           {cache, denied, denied},
           {roots / "temp" / "media-1" / "report.pdf", "error: Unsupported image", saved_here},
           {account_store, denied, denied},
           {roots / "cache" / ".." / ".." / ".." / "data" / "korvane" / "accounts" / "store" / "state.sqlite3", denied,
            denied},
           {cache / "outside-link.jpg", denied, denied},
           {cache / "missing.jpg", "error: Image is no longer available", "error: Media is no longer available"}}) {
    EXPECT_EQ(copy_path(path), copied) << path;
    EXPECT_EQ(save(path), saved) << path;
  }
  // The file's kind is tested first when reading: a folder outside the roots gets the same text.
  EXPECT_EQ(read_cached_image(account_store.parent_path().string(), data_home).error(), "Media file access denied");
  // An empty path counts as a missing image, not as a denied one.
  EXPECT_EQ(read_cached_image("", data_home).error(), "Image is no longer available");
  EXPECT_EQ(*base::read_file(folder.path() / "saved.jpg"), "%PDF-1.7 report");  // the last one saved
}

TEST_F(ImageActions, ExactlyOneSourceIsCopied) {
  core->staged_images["a1"] = turned;
  struct Case {
    json::value path, attachment;
    std::string answer;
  };
  // Neither source and both sources get the same refusal; the command does not prefer one of them.
  for (const auto& [path, attachment, answer] : std::initializer_list<Case>{
           {nullptr, nullptr, "error: Choose one image to copy"},
           {json::value((cache / "turned.jpg").string()), "a1", "error: Choose one image to copy"}}) {
    EXPECT_EQ(run("copy_image", json::object{{"path", path}, {"attachmentId", attachment}, {"epoch", 1}}), answer);
  }
  // Leaving both keys out is the same as sending null for both.
  EXPECT_EQ(run("copy_image", json::object{{"epoch", 1}}), "error: Choose one image to copy");
  EXPECT_EQ(clipboard_size(), "empty");
  // The request naming both sources is refused before the core is asked for the attachment.
  EXPECT_FALSE(core->called("load_image:a1@1"));
  // A value of the wrong type is an argument error, unlike null, and is reported with the
  // argument's name.
  EXPECT_EQ(run("copy_image", json::object{{"path", 7}, {"epoch", 1}}), "error: Command copy_image: invalid argument path");
}

TEST_F(ImageActions, TurnedPhotoLandsUprightFromEitherSource) {
  core->staged_images["a1"] = turned;
  for (const auto& args : {json::object{{"path", (cache / "turned.jpg").string()}, {"epoch", 1}},
                           json::object{{"attachmentId", "a1"}, {"epoch", 1}}}) {
    EXPECT_EQ(run("copy_image", args), "null") << base::write_compact(args);
    auto picture = shell.clipboard();
    // These three stop the test on failure, because the lines below dereference the picture and
    // index into its pixels.
    ASSERT_TRUE(picture);
    ASSERT_EQ(clipboard_size(), "20x40");
    ASSERT_EQ(picture->rgba.size(), 20u * 40 * 4);
    // Four bytes a pixel, 20 pixels a row: row 5, column 10 begins at byte 440, and row 35 at
    // 2,840 of 3,200. Both points lie well inside their colour, and the loose bounds leave room
    // for JPEG's losses.
    const auto* top = &picture->rgba[(5 * 20 + 10) * 4];
    const auto* bottom = &picture->rgba[(35 * 20 + 10) * 4];
    EXPECT_GT(top[0], 180);  // red above
    EXPECT_LT(top[2], 80);
    EXPECT_GT(bottom[2], 180);  // blue below
    EXPECT_LT(bottom[0], 80);
    // JPEG carries no transparency, so the clipboard picture has to be filled in as opaque.
    EXPECT_EQ(top[3], 255);
  }
}

TEST_F(ImageActions, CachedImagesAreLimitedTo100MiB) {
  // Sparse files: read whole, the first reaches the decoder; the second is refused while reading.
  for (const auto& [size, answer] : std::initializer_list<std::pair<std::uintmax_t, std::string>>{
           {cached_image_limit, "error: Unsupported image"},
           {cached_image_limit + 1, "error: Images are limited to 100 MiB"}}) {
    const fs::path big = cache / ("big-" + std::to_string(size));
    std::ofstream(big).close();
    // Growing the file leaves a hole that reads as zero bytes, which no picture format begins
    // with, so the decoder's answer proves that the size check was passed.
    fs::resize_file(big, size);
    EXPECT_EQ(copy_path(big), answer) << size;
  }
  EXPECT_EQ(clipboard_size(), "empty");
}

TEST_F(ImageActions, AccountChangeBeforeOrDuringTheCopyLeavesTheClipboard) {
  core->staged_images["a1"] = turned;
  // The core is still at epoch 1, so a request made for epoch 2 is refused.
  EXPECT_EQ(copy_path(cache / "turned.jpg", 2), "error: The active account changed");
  // The account changes while the picture is decoded: nothing is written.
  core->after_image_load = [this] { core->epoch_value = 2; };
  EXPECT_EQ(run("copy_image", json::object{{"attachmentId", "a1"}, {"epoch", 1}}), "error: The active account changed");
  // Shows that the refusal came after the load and not from the first check.
  EXPECT_TRUE(core->called("load_image:a1@1"));
  EXPECT_EQ(clipboard_size(), "empty");
}

TEST_F(ImageActions, HostilePicturesFailWithTheDecodersTextAndKeepTheClipboard) {
  // Puts a good 20 x 40 picture on the clipboard, so the last check can tell "left alone" from
  // "cleared".
  ASSERT_EQ(copy_path(cache / "turned.jpg"), "null");
  struct Case {
    std::string name, bytes, answer;
  };
  // The HTML named x.jpg shows that content decides, not the extension. The Exif text is given its
  // length of 16 because it holds zero bytes, at the first of which a plain C string would end.
  for (const auto& [name, bytes, answer] : std::initializer_list<Case>{
           {"huge.jpg", jpeg_claiming_65535_square(), "error: Image exceeds decoder limits"},
           {"wide.png", png_header_claiming(40'001, 1'000), "error: Image exceeds decoder limits"},
           {"x.jpg", "<!doctype html><script>alert(1)</script>", "error: Unsupported image"},
           {"exif.jpg", tovan::testing::red_blue_jpeg(8, 8, std::nullopt, std::string("Exif\0\0MM\0*\0\0\0\x08\0\x09", 16)),
            "error: Invalid image orientation"}}) {
    write(cache / name, bytes);
    EXPECT_EQ(copy_path(cache / name), answer) << name;
  }
  EXPECT_EQ(clipboard_size(), "20x40");
}

TEST_F(ImageActions, ClipboardRefusalIsReported) {
  // The shell's own text is appended to the command's message.
  shell.clipboard_error = "no display";
  EXPECT_EQ(copy_path(cache / "turned.jpg"), "error: Could not copy image: no display");
}

TEST_F(ImageActions, SaveDialogAnswers) {
  const fs::path source = cache / "turned.jpg";
  const fs::path target = folder.path() / "out" / "photo.jpg";
  fs::create_directories(target.parent_path());
  // No save answer is set yet, which the fake shell treats as a closed dialog. That is a normal
  // result, not an error.
  EXPECT_EQ(save(source, "photos/holiday.jpg"), "false");  // cancelled
  EXPECT_FALSE(fs::exists(target));

  struct stat before {};
  ::stat(source.c_str(), &before);
  // The second field says whether the first is a URI or a plain path. This one reaches the source
  // by a detour through "..", so comparing the two texts would not show that they are the same
  // file.
  shell.save_answer = ChosenFile{"file://" + (roots / "cache" / ".." / "cache" / "media" / "turned.jpg").string(), true};
  // Onto itself: nothing is copied, and the answer names the place.
  EXPECT_EQ(save(source), json::serialize(json::value((roots / "cache" / "media" / "turned.jpg").string())));
  struct stat after {};
  ::stat(source.c_str(), &after);
  // The same inode means the source was not replaced by a fresh copy, which equal bytes alone
  // could not show.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(*base::read_file(source), turned);

  // A file URI that names a host does not stand for a local path.
  shell.save_answer = ChosenFile{"file://elsewhere.example/photo.jpg", true};
  EXPECT_EQ(save(source), "error: Unsupported save location");

  // The mask belongs to the whole process, so it is put back after the save. With 0002 an ordinary
  // new file gets 0666 less 0002, which is 0664; a private mode left over from a temporary file
  // would show up below.
  const mode_t old_mask = ::umask(0002);
  shell.save_answer = ChosenFile{"file://" + target.string(), true};
  EXPECT_EQ(save(source), json::serialize(json::value(target.string())));
  ::umask(old_mask);
  EXPECT_EQ(*base::read_file(target), turned);
  struct stat saved {};
  ::stat(target.c_str(), &saved);
  EXPECT_EQ(saved.st_mode & 0777, 0664u);
  // Only the photo is in the folder, so no temporary file stayed behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);

  // A missing target folder is not created; the system's error text reaches the user.
  shell.save_answer = ChosenFile{(folder.path() / "no-folder" / "x.jpg").string(), false};
  EXPECT_EQ(save(source), "error: Could not save attachment: No such file or directory");
}

TEST(SaveSuggestion, PeerNamesBecomeHarmlessSuggestions) {
  std::string accents;
  // Each of these letters takes two bytes in UTF-8, so the name is 600 bytes long.
  for (int i = 0; i < 300; ++i) accents += "\u00e9";
  std::string cut;
  for (int i = 0; i < 127; ++i) cut += "\u00e9";  // 254 bytes: a 128th would pass 255
  struct Case {
    std::string name, suggestion;
  };
  // Only the part after the last slash counts, and leading dots go, so no hidden file is
  // suggested. Control characters and marks that change the writing direction are dropped, the
  // rest of the name staying as it is. A name with nothing left, or one that is not valid UTF-8,
  // becomes "attachment". The limit of 255 is in bytes but never splits a letter: the accented
  // name ends at 254.
  for (const auto& [name, suggestion] : std::initializer_list<Case>{
           {"photos/holiday.jpg", "holiday.jpg"},
           {"", "attachment"},
           {"..", "attachment"},
           {"photos/", "attachment"},
           {".bashrc", "bashrc"},
           {"../../.bashrc", "bashrc"},
           {"\u202Egpj.exe", "gpj.exe"},
           {"a\u2066b\u2069c\u200f.png", "abc.png"},
           {"line\nbreak\r.txt", "linebreak.txt"},
           {"tab\t\x7f\xc2\x85.txt", "tab.txt"},
           {accents, cut},
           {std::string(10'000, 'a'), std::string(255, 'a')},
           {"bad\xff.png", "attachment"},
           {"\u202E", "attachment"}}) {
    EXPECT_EQ(suggested_save_name(name), suggestion) << name;
  }
}

TEST_F(ImageActions, SaveDialogGetsTheSuggestion) {
  // The dialog is cancelled here, yet it was shown once, with the cleaned name and not the peer's.
  EXPECT_EQ(save(cache / "turned.jpg", "../../.bashrc"), "false");
  EXPECT_EQ(shell.save_suggestions(), std::vector<std::string>{"bashrc"});
}

// The copy meets the file-size limit part-way (in a child process, which gets EFBIG): the file it
// would replace keeps every byte and no temporary file stays.
TEST_F(ImageActions, InterruptedSaveLeavesTheOldFileWhole) {
  const std::string big(256 * 1024, 'n');
  write(cache / "new.bin", big);
  const fs::path out = folder.path() / "out";
  const fs::path target = out / "kept.bin";
  write(target, "the old file, whole");
  shell.save_answer = ChosenFile{target.string(), false};
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  // The size limit would hold for the rest of the process and spoil later tests, so a child takes
  // it on. Its memory is a copy, which is why the answer has to travel through the pipe.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_ends[0]);
    // By default this signal ends the process; ignored, it lets the write fail with EFBIG so the
    // save can clean up and report.
    std::signal(SIGXFSZ, SIG_IGN);
    // 64 KiB against a file of 256 KiB: the copy starts well and fails after a quarter. The source
    // was written before the fork, free of this limit.
    rlimit limit{64 * 1024, 64 * 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // The child leaves through _exit right after sending this, so it runs neither the fixture's
    // destructors nor the rest of the test program.
    const std::string answer = save(cache / "new.bin");
    (void)!::write(pipe_ends[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(pipe_ends[1]);
  std::string answer;
  char buffer[256];
  // Reading ends only when no write end is open any more. The parent therefore closes its own copy
  // first, or it would wait here forever.
  for (ssize_t got; (got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, got);
  ::close(pipe_ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(answer, "error: Could not save attachment: File too large");
  EXPECT_EQ(*base::read_file(target), "the old file, whole");
  EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);
}

struct Banner : ImageActions {
  std::string banner(json::object args) { return run("prepare_banner", std::move(args)); }
  // A null preview leaves the key out altogether; a test that wants an explicit null adds it
  // itself.
  static json::object args(std::string base64, json::value preview = nullptr) {
    json::object a{{"base64", std::move(base64)}, {"x", 0.5}, {"y", 0.5}, {"zoom", 1}};
    if (!preview.is_null()) a["preview"] = preview;
    return a;
  }
  // The answer's PNG as "WxH", or the error.
  std::string size_of(const std::string& answer) {
    auto parsed = base::parse_json(answer);
    if (!parsed || !parsed->is_object()) return answer;
    const auto& o = parsed->as_object();
    EXPECT_EQ(o.size(), 2u);
    EXPECT_EQ(o.at("contentType"), "image/png");
    auto png = base::decode_base64(o.at("base64").as_string());
    if (!png) return "not base64";
    auto size = core::read_image_size(std::string_view(reinterpret_cast<const char*>(png->data()), png->size()));
    return size ? std::to_string(size->width) + "x" + std::to_string(size->height) : size.error();
  }
};

TEST_F(Banner, InputTextIsCheckedBeforeTheRenderer) {
  // 6 x 3 pixels with three channels are the 54 bytes given.
  const std::string png = base::encode_base64(*core::encode_png(core::Image{6, 3, 3, 8, std::vector<std::uint8_t>(54, 9)}));
  struct Case {
    std::string name, base64, answer;
  };
  // The first text has an allowed length, but every 4 characters give 3 bytes, so 14 MiB decode to
  // 10.5 MiB, over the 10 MiB limit. One character more also breaks the groups of four, yet the
  // length is what gets reported, so it is checked first. In "trailing bits" the last digit 9
  // stands for 61, whose lowest bit belongs to no byte; strict decoding wants it zero, as in the 8
  // of the next case.
  for (const auto& [name, base64, answer] : std::initializer_list<Case>{
           {"14 MiB of text", std::string(banner_base64_limit, 'A'), "error: Choose a banner up to 10 MiB"},
           {"one character more", std::string(banner_base64_limit + 1, 'A'), "error: Banner exceeds the input limit"},
           {"a line break", png.substr(0, 8) + "\n" + png.substr(8), "error: Invalid image input"},
           {"missing padding", "aGVsbG8", "error: Invalid image input"},
           {"trailing bits", "aGVsbG9=", "error: Invalid image input"},
           {"not a picture", "aGVsbG8=", "error: Unsupported image"}}) {
    EXPECT_EQ(banner(args(base64)), answer) << name;
  }
}

TEST_F(Banner, PreviewOrBannerAsAnUploadPayload) {
  const std::string photo = base::encode_base64(turned);  // upright orientation is not applied to banners
  // 39 x 13 is a 3:1 cut from the stored 40 x 20 picture; turned upright it would be only 20 wide.
  EXPECT_EQ(size_of(banner(args(photo))), "39x13");
  EXPECT_EQ(size_of(banner(args(photo, nullptr))), "39x13");
  auto with_null = args(photo);
  with_null["preview"] = nullptr;
  EXPECT_EQ(size_of(banner(with_null)), "39x13");
  EXPECT_EQ(size_of(banner(args(photo, false))), "39x13");
  // The preview has the 2:1 shape of the whole stored picture, enlarged, instead of the banner's
  // 3:1.
  EXPECT_EQ(size_of(banner(args(photo, true))), "1024x512");
  // A missing number and one sent as text are told apart, and each message names the argument.
  EXPECT_EQ(banner(json::object{{"base64", photo}, {"x", 0.5}, {"zoom", 1}}),
            "error: Command prepare_banner: missing argument y");
  EXPECT_EQ(banner(json::object{{"base64", photo}, {"x", "0.5"}, {"y", 0.5}, {"zoom", 1}}),
            "error: Command prepare_banner: invalid argument x");
}

}  // namespace
}  // namespace tovan::desktop
