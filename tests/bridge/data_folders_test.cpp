// Paths of the local data folder, the cache housekeeping on temporary trees
// with set times, symbolic links that must never be followed, and the account
// store selection and checks.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "bridge/accounts/data_folders.h"
#include "bridge/accounts/housekeeping.h"
#include "bridge/accounts/store_selection.h"
#include "temp_folder.h"

namespace fs = std::filesystem;
using namespace tovan;
using namespace tovan::bridge;
using tovan::matrix::testing::TempFolder;

namespace {

// File times in these tests are whole nanoseconds in 64 bits, so a number of seconds is multiplied
// by this.
constexpr std::int64_t kSecond = 1'000'000'000LL;
// A fixed present handed to the pruning, which makes the ages exact whatever the real clock says.
// The product is 1.8e18, below the 64-bit limit of about 9.2e18.
constexpr std::int64_t kNow = 1'800'000'000LL * kSecond;

// Creates the parent folders as needed and replaces an existing file's content. Size 0 gives an
// empty file, which the store checks below use. The modification time becomes the real present, so
// set_mtime has to come after this call.
void write_file(const fs::path& path, std::size_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << std::string(size, 'x');
}

// Sets the entry's own modification time (of a link: the link's).
void set_mtime(const fs::path& path, std::int64_t ns) {
  timespec times[2];
  // Splits the nanoseconds into seconds and a rest, for the access and the modification time
  // alike. For kNow - thirty_days - 100 that gives 1797407999 seconds and 999999900 nanoseconds.
  // The rest stays in the valid range because the times used here are positive.
  times[0].tv_sec = times[1].tv_sec = ns / kSecond;
  times[0].tv_nsec = times[1].tv_nsec = ns % kSecond;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Looks at the entry itself, so a link counts as present even when its target is gone. fs::exists
// would follow the link and answer for the target instead.
bool present(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// Folds the three outcomes into one text to compare: the error, "none" for a success without a
// folder, or the folder's path relative to the root, which leaves out the random temporary part.
std::string text_or_error(const base::Result<std::optional<fs::path>>& r, const fs::path& root) {
  if (!r) return r.error();
  return *r ? fs::relative(**r, root).string() : "none";
}

}  // namespace

TEST(DataFolders, NamesAreFixedByTheirInputs) {
  EXPECT_EQ(store_dir_name(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const fs::path root = "/data";
  // A trailing "/" alone gives another folder, because the homeserver text is used as given.
  // Bringing equivalent forms together is left to select_account_store.
  EXPECT_NE(account_store_dir(root, "https://h.example/", "@u:h"), account_store_dir(root, "https://h.example", "@u:h"));
  // The folder name comes from homeserver and user ID joined by "|". Changing the separator or the
  // order would make existing stores impossible to find.
  EXPECT_EQ(account_store_dir(root, "https://h", "@u:h"),
            root / "korvane" / "accounts" / store_dir_name("https://h|@u:h"));
  // Despite its name, the function returns the path of a file, with a fixed .img ending.
  EXPECT_EQ(avatar_cache_dir(root, "mxc://h/a"), root / "korvane" / "cache" / "avatars" / (store_dir_name("mxc://h/a") + ".img"));
  EXPECT_EQ(media_cache_path(root, "k", "a.png", "image/png", false),
            root / "korvane" / "cache" / "media" / (store_dir_name("k") + ".png"));
  // The last argument picks the temporary folder, which carries the process ID, in place of the
  // lasting cache. The file name is the same in both.
  EXPECT_EQ(media_cache_path(root, "k", "a.png", "image/png", true),
            root / "korvane" / "temp" / ("media-" + std::to_string(::getpid())) / (store_dir_name("k") + ".png"));
}

TEST(DataFolders, MediaExtensionFromNameElseFromType) {
  struct Case { std::string_view name, type, extension; };
  // An ending from the name wins and keeps its case, but it must be ASCII letters or digits and at
  // most eight long: "abcdefgh" is kept, while "abcdefghi" falls back to the type. Both slashes
  // separate folders, so the dot in "dir.d/noext" does not count, nor does a leading dot. A final
  // dot gives an empty ending without asking the type. Types match exactly, so "IMAGE/PNG" and
  // "image/png; q=1" end as img.
  for (auto [name, type, extension] : std::initializer_list<Case>{
           {"photo.JPEG", "image/png", "JPEG"},
           {"archive.tar.gz", "application/gzip", "gz"},
           {".hidden", "image/gif", "gif"},
           {"file.abcdefghi", "image/webp", "webp"},
           {"file.abcdefgh", "image/webp", "abcdefgh"},
           {"ends.", "image/png", ""},
           {"file.we-b", "video/mp4", "mp4"},
           {"noext", "IMAGE/PNG", "img"},
           {"dir.d/noext", "audio/x-wav", "wav"},
           {"dir\\name.flac", "x", "flac"},
           {"..", "audio/flac", "flac"},
           {"", "video/quicktime", "mov"},
           {"clip.mkv", "", "mkv"},
           {"song", "audio/mpeg", "mp3"},
           {"x", "image/jpeg", "jpg"},
           {"x", "image/bmp", "bmp"},
           {"x", "video/webm", "webm"},
           {"x", "video/x-matroska", "mkv"},
           {"x", "audio/wav", "wav"},
           {"x", "audio/mp4", "m4a"},
           {"x", "audio/aac", "aac"},
           {"x", "audio/ogg", "ogg"},
           {"x", "audio/x-ms-wma", "wma"},
           {"n.é", "image/png", "png"},
           {"../../etc/passwd.png", "text/plain", "png"},
           {"a/b\\c.gif", "", "gif"},
           {"x.ünï", "image/webp", "webp"},
           {"dir/", "image/gif", "gif"},
           {"x", "image/png; q=1", "img"}}) {
    EXPECT_EQ(media_cache_extension(name, type), extension) << name << " " << type;
  }
  // The dot is added even before an empty ending, so the file name ends in a bare ".".
  EXPECT_EQ(media_cache_path("/d", "k", "ends.", "image/png", false).filename().string(), store_dir_name("k") + ".");
}

TEST(DataFolders, MediaFoldersOfAProcessAndTheKeyTextAsReceived) {
  // The process ID is passed in, so the folder for any process can be worked out;
  // process_media_folders fills in the running one.
  const MediaFolders folders = media_folders("/data", 77);
  EXPECT_EQ(folders.cache, fs::path("/data/korvane/cache/media"));
  EXPECT_EQ(folders.temporary, fs::path("/data/korvane/temp/media-77"));
  EXPECT_EQ(media_cache_path(folders, "mxc://h/a", "a.png", "", true),
            folders.temporary / (store_dir_name("mxc://h/a") + ".png"));
  EXPECT_EQ(process_media_folders("/data").temporary, fs::path("/data/korvane/temp/media-" + std::to_string(::getpid())));
  // The key text exactly as received names the file: no trimming.
  EXPECT_NE(media_cache_path(folders, " mxc://h/a", "a.png", "", false).filename(),
            media_cache_path(folders, "mxc://h/a", "a.png", "", false).filename());
}

TEST(DataFolders, LocalDataFolderFollowsTheEnvironment) {
  TempFolder folder;
  const char* saved = std::getenv("XDG_DATA_HOME");
  // The value is copied because the setenv call that follows may invalidate the pointer from
  // getenv. Afterwards the pointer serves only to tell an unset variable from an empty one.
  std::string previous = saved ? saved : "";
  ::setenv("XDG_DATA_HOME", folder.path.c_str(), 1);
  auto dir = local_data_dir();
  // Restored before the assertions, since a failed ASSERT_TRUE leaves the test at once and later
  // tests would then see the temporary folder.
  if (saved) ::setenv("XDG_DATA_HOME", previous.c_str(), 1); else ::unsetenv("XDG_DATA_HOME");
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, folder.path);
}

TEST(CacheHousekeeping, PrunesByAgeThenBySize) {
  TempFolder folder;
  const fs::path cache = folder.path / "korvane" / "cache";
  // 30 days of 86400 seconds are 2592000 seconds, here in nanoseconds.
  const std::int64_t thirty_days = 2'592'000LL * kSecond;
  struct File { std::string name; std::size_t size; std::int64_t mtime; bool survives; };
  // The age limit is exclusive: a file exactly 30 days old stays, and one 100 nanoseconds older
  // goes. A time in the future does not count as old. The sizes are tiny, so the size pass has no
  // part in the result.
  const File files[] = {
      {"avatars/exact30.img", 10, kNow - thirty_days, true},
      {"avatars/older.img", 10, kNow - thirty_days - 100, false},
      {"media/future.png", 10, kNow + 1000 * kSecond, true},
      {"other/deep/nested.bin", 10, kNow - 5 * kSecond, true},
  };
  for (const auto& f : files) {
    write_file(cache / f.name, f.size);
    // Set after the writing, which would otherwise leave the real present as the time.
    set_mtime(cache / f.name, f.mtime);
  }
  prune_cache(folder.path, kNow);
  for (const auto& f : files) EXPECT_EQ(present(cache / f.name), f.survives) << f.name;
  EXPECT_TRUE(fs::is_directory(cache / "avatars"));  // empty folders stay
}

TEST(CacheHousekeeping, SizePassDeletesOldestUntilWithinTheLimit) {
  TempFolder folder;
  const fs::path media = folder.path / "korvane" / "cache" / "media";
  fs::create_directories(media);
  // Sparse files: sizes as listed, no disk used.
  auto sized = [&](const std::string& name, std::uint64_t size, std::int64_t mtime) {
    std::ofstream(media / name).close();
    // Changing the size also updates the modification time, so the wanted time is set last.
    fs::resize_file(media / name, size);
    set_mtime(media / name, mtime);
  };
  sized("a-oldest", 1, kNow - 30 * kSecond);
  // Together with the two files of one byte this makes 1 + (limit - 2) + 1, exactly the limit.
  sized("b-middle", kCacheSizeLimit - 2, kNow - 20 * kSecond);
  sized("c-newest", 1, kNow - 10 * kSecond);
  prune_cache(folder.path, kNow);  // exactly at the limit: nothing goes
  EXPECT_TRUE(present(media / "a-oldest"));
  EXPECT_TRUE(present(media / "b-middle"));

  sized("d-newer", 1, kNow - 5 * kSecond);  // one byte over
  // The total is now the limit plus one. Deleting the oldest file frees one byte, which is enough,
  // so the pass must stop there and not go on to the big file, the next oldest.
  prune_cache(folder.path, kNow);
  EXPECT_FALSE(present(media / "a-oldest"));
  EXPECT_TRUE(present(media / "b-middle"));
  EXPECT_TRUE(present(media / "c-newest"));
  EXPECT_TRUE(present(media / "d-newer"));
}

TEST(CacheHousekeeping, LinksAreNeverFollowedNorLeftThroughTheRoot) {
  TempFolder folder;
  const fs::path cache = folder.path / "korvane" / "cache";
  const fs::path outside = folder.path / "outside";
  write_file(outside / "precious.bin", 10);
  // At 100 days this file is well past the age limit, so a walk that went through either link
  // would delete it and the test would notice.
  set_mtime(outside / "precious.bin", kNow - 100LL * 86400 * kSecond);
  fs::create_directories(cache / "media");
  fs::create_directory_symlink(outside, cache / "media" / "dir-link");
  fs::create_symlink(outside / "precious.bin", cache / "media" / "file-link");
  fs::create_directory_symlink(cache, cache / "media" / "loop");  // a loop cannot recurse
  // The links get their own age of 40 days, past the limit of 30, so the pruning has a reason to
  // remove them whatever their targets' times are.
  for (const char* link : {"dir-link", "file-link", "loop"}) set_mtime(cache / "media" / link, kNow - 40LL * 86400 * kSecond);

  // Going through dir-link would add precious.bin to the list, and going through loop would list
  // the same entries over and over, so the count shows that the walk entered neither.
  std::vector<CacheFile> listed;
  list_cache_files(cache, listed);
  EXPECT_EQ(listed.size(), 3u);  // the three links, as entries of their own

  prune_cache(folder.path, kNow);
  // The old links are removed as links; what they point at stays.
  EXPECT_FALSE(present(cache / "media" / "dir-link"));
  EXPECT_FALSE(present(cache / "media" / "file-link"));
  EXPECT_FALSE(present(cache / "media" / "loop"));
  EXPECT_TRUE(present(outside / "precious.bin"));
  // The loop link pointed at this folder, so removing its target instead of the link would have
  // taken the whole cache.
  EXPECT_TRUE(fs::is_directory(cache));
}

TEST(CacheHousekeeping, TemporaryMediaFoldersGoPlainFilesStay) {
  TempFolder folder;
  const fs::path temp = folder.path / "korvane" / "temp";
  const fs::path outside = folder.path / "outside";
  write_file(temp / "media-123" / "a.png", 3);
  // What follows "media-" need not be a process ID for the folder to be removed.
  write_file(temp / "media-old" / "sub" / "b.png", 3);
  // Has the prefix but is a plain file, while "other" below is a folder without the prefix. Both
  // conditions must hold for a removal, so both stay.
  write_file(temp / "media-file", 3);
  write_file(temp / "other" / "keep", 3);
  write_file(outside / "keep.bin", 3);
  fs::create_directory_symlink(outside, temp / "media-link");
  // A second link inside a folder that is removed whole: the recursive removal has to treat links
  // as carefully as the search at the top level does.
  fs::create_directory_symlink(outside, temp / "media-123" / "inner-link");
  remove_temporary_media(folder.path);
  EXPECT_FALSE(present(temp / "media-123"));
  EXPECT_FALSE(present(temp / "media-old"));
  EXPECT_FALSE(present(temp / "media-link"));   // removed as a link
  EXPECT_TRUE(present(outside / "keep.bin"));   // never through one
  EXPECT_TRUE(present(temp / "media-file"));
  EXPECT_TRUE(present(temp / "other" / "keep"));
}

// The page's sandbox can write in the cache home: a link there, at any depth or swapped in while
// the walk runs, never turns the removal of the old cache folders onto a folder of the user's.
TEST(CacheHousekeeping, OldCacheFoldersGoWithoutFollowingALinkAtAnyDepth) {
  struct Case {
    const char* link;  // below the cache home, pointing at the same place in the victim folder
    bool swapped;      // put in place just before the walk opens that folder, else there from the start
  };
  // Each depth is tried both ways. A link planted beforehand can be found by a check made at any
  // time, but one swapped in just before the folder is opened gets past an earlier check, so the
  // opening itself has to refuse it.
  for (const auto& c : std::initializer_list<Case>{{"korvane", false},
                                                   {"korvane/cache", false},
                                                   {"korvane/temp", false},
                                                   {"korvane/cache/sub", false},
                                                   {"korvane", true},
                                                   {"korvane/cache", true},
                                                   {"korvane/cache/sub", true},
                                                   {"korvane/temp", true}}) {
    SCOPED_TRACE(std::string(c.link) + (c.swapped ? " swapped in" : " planted"));
    TempFolder folder;
    const fs::path home = folder.path / "cache-home";
    const fs::path victim = folder.path / "victim";
    // Laid out like the old cache folders, so that following a link at any of the tested depths
    // leads to at least one of these files.
    const std::vector<fs::path> kept = {victim / "cache" / "sub" / "keep-cache.txt", victim / "temp" / "keep-temp.txt",
                                        victim / "other.txt"};
    for (const auto& file : kept) write_file(file, 3);
    // The old layout, whole, with the victim's counterpart of each folder.
    write_file(home / "korvane" / "cache" / "sub" / "old.png", 3);
    write_file(home / "korvane" / "cache" / "top.png", 3);
    write_file(home / "korvane" / "temp" / "media-1" / "old.mp4", 3);
    // In the link's place: the victim folder at the same depth (korvane's counterpart is the victim itself).
    const fs::path relative = fs::path(c.link).lexically_relative("korvane");
    // For "korvane/cache/sub" the relative part is "cache/sub", which gives victim/cache/sub. For
    // "korvane" it is ".", which stands for the victim folder itself.
    const fs::path target = relative == "." ? victim : victim / relative;
    const auto plant = [&] {
      // The real folder is moved out of the cache home first, because a link cannot be created
      // under a name that is taken. The new place is in the same temporary tree, so a plain rename
      // is enough.
      fs::rename(home / c.link, folder.path / "moved-away");
      fs::create_directory_symlink(target, home / c.link);
    };
    if (c.swapped) {
      // The hook receives the path relative to the cache home, in the same form as the link field,
      // and swaps the folder when the walk reaches that step.
      set_old_cache_walk_hook([&](const fs::path& step) {
        if (step == c.link) plant();
      });
    } else {
      plant();
    }
    // The data folder is a separate place here, so the folders below the cache home count as old
    // ones and may be removed.
    remove_old_cache_folders(home, folder.path / "data");
    // The hook outlives the call and refers to variables of this pass of the loop, so it must be
    // cleared before they go out of scope.
    set_old_cache_walk_hook(nullptr);
    for (const auto& file : kept) EXPECT_TRUE(present(file)) << file;
    // The link itself: left in korvane's place, removed as a link anywhere below it.
    EXPECT_EQ(present(home / c.link), std::string_view(c.link) == "korvane") << c.link;
    if (std::string_view(c.link) != "korvane") {
      // Meeting a link does not end the walk: the rest of the old layout is still removed, and
      // korvane goes once nothing is left in it.
      EXPECT_FALSE(present(home / "korvane")) << "the emptied folder stays";
    }
  }
}

TEST(CacheHousekeeping, PlainOldCacheFoldersGoAndThePresentRootsStay) {
  TempFolder folder;
  const fs::path home = folder.path / "cache-home";
  write_file(home / "korvane" / "cache" / "media" / "deep" / "a.png", 3);
  write_file(home / "korvane" / "temp" / "media-9" / "b.mp4", 3);
  remove_old_cache_folders(home, folder.path / "data");
  // The program's own folder goes once it is empty, but the cache home above it is shared with
  // others and has to stay.
  EXPECT_FALSE(present(home / "korvane"));
  EXPECT_TRUE(fs::is_directory(home));
  // A cache home that is also the data home: these are the present roots.
  write_file(folder.path / "korvane" / "cache" / "media" / "now.png", 3);
  write_file(folder.path / "korvane" / "temp" / "media-9" / "now.mp4", 3);
  // With both arguments equal, korvane/cache and korvane/temp are the folders in use. Without that
  // comparison the cleanup would delete the current cache and the temporary media of running
  // processes.
  remove_old_cache_folders(folder.path, folder.path);
  EXPECT_TRUE(present(folder.path / "korvane" / "cache" / "media" / "now.png"));
  EXPECT_TRUE(present(folder.path / "korvane" / "temp" / "media-9" / "now.mp4"));
  // Something else in a folder's place is not the program's and stays.
  write_file(home / "korvane" / "cache", 3);
  remove_old_cache_folders(home, folder.path / "data");
  EXPECT_TRUE(present(home / "korvane" / "cache"));
}

TEST(StoreSelection, FindsOneFolderUnderEquivalentHomeserverForms) {
  TempFolder folder;
  const fs::path root = folder.path;
  const std::string user = "@u:h";
  // Creates the folder for exactly the given spelling, as an earlier login with that spelling
  // would have left it; rel gives the text expected when that folder is selected.
  auto make = [&](std::string_view form) { fs::create_directories(account_store_dir(root, form, user)); };
  auto rel = [&](std::string_view form) { return fs::relative(account_store_dir(root, form, user), root).string(); };

  // Without a scheme the text is not a homeserver URL, which is an error and not the same as
  // finding no store.
  EXPECT_EQ(text_or_error(select_account_store(root, "matrix.example", user), root), "Homeserver URL is invalid.");
  EXPECT_EQ(text_or_error(select_account_store(root, "https://H.example", user), root), "none");  // no accounts folder

  make("https://H.example");  // as typed once
  // The host's letter case does not matter to a server, but it changes the folder name, so the
  // spelling as typed has to be among the forms looked for.
  EXPECT_EQ(text_or_error(select_account_store(root, "https://H.example", user), root), rel("https://H.example"));
  make("https://h.example");  // the canonical form without the "/"
  // Both folders now belong to the same homeserver and user. Picking one could open the wrong
  // encryption state, so the selection fails.
  EXPECT_EQ(text_or_error(select_account_store(root, "https://H.example", user), root),
            "Multiple Matrix stores match equivalent homeserver URLs. No store was selected or changed; resolve the "
            "duplicate stores before retrying.");
  // The refusal must leave both folders in place, since either may be the one with the account's
  // keys.
  EXPECT_TRUE(fs::is_directory(account_store_dir(root, "https://H.example", user)));
  EXPECT_TRUE(fs::is_directory(account_store_dir(root, "https://h.example", user)));

  // A path other than "/" and a query each keep to their own forms.
  make("https://h.example/base");
  // Succeeds although the same host has two folders without the path: those are not equivalent to
  // this URL and must not count as duplicates.
  EXPECT_EQ(text_or_error(select_account_store(root, "https://h.example/base", user), root), rel("https://h.example/base"));
  make("https://q.example/?x");
  make("https://q.example/");
  EXPECT_EQ(text_or_error(select_account_store(root, "https://q.example/?x", user), root), rel("https://q.example/?x"));
  // Another letter case of the user ID names other folders.
  EXPECT_EQ(text_or_error(select_account_store(root, "https://h.example/base", "@U:h"), root), "none");
}

TEST(StoreSelection, UninspectableFolderIsReportedNotGuessed) {
  TempFolder folder;
  const fs::path accounts = folder.path / "korvane" / "accounts";
  // Creates the parent alone, so the name "accounts" is still free for the link.
  fs::create_directories(accounts.parent_path());
  // A link to itself: whether the store folder exists cannot be told.
  fs::create_directory_symlink("accounts", accounts);
  // An equivalent form that cannot be inspected must not pass for one that is absent. Otherwise
  // the answer would be "none", or "not found" from the saved store check, and a new store might
  // be started beside the old one.
  for (std::string_view hs : {"https://h.example", "https://h.example/"}) {
    auto selected = select_account_store(folder.path, hs, "@u:h");
    ASSERT_FALSE(selected);
    EXPECT_EQ(selected.error(), "Cannot inspect the saved Matrix store; account files preserved.");
    auto checked = check_saved_store(folder.path, hs, "@u:h");
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), "Cannot inspect the saved Matrix store; account files preserved.");
  }
  EXPECT_TRUE(fs::is_symlink(accounts));
}

TEST(StoreSelection, SavedStoreMustHoldBothDatabasesWithContent) {
  TempFolder folder;
  const fs::path root = folder.path;
  const std::string hs = "https://h.example/", user = "@u:h";
  const fs::path store = account_store_dir(root, hs, user);
  // Runs the check afresh on each call, so the steps below can change the folder and compare the
  // new answer.
  auto check = [&] {
    auto r = check_saved_store(root, hs, user);
    return r ? std::string("ok") : r.error();
  };
  EXPECT_EQ(check(), "The saved Matrix store was not found. No new store was created; restore the original account databases before retrying.");
  fs::create_directories(store);
  // The database exists but is empty, so it is reported as incomplete even though the other one
  // has content.
  write_file(store / "crypto.sqlite3", 0);
  write_file(store / "state.sqlite3", 10);
  EXPECT_EQ(check(), "The saved Matrix store is incomplete. No new encryption state was created; original files preserved.");
  write_file(store / "crypto.sqlite3", 10);
  // A missing database gets the longer message with "or inaccessible", unlike an empty one, which
  // could be inspected.
  fs::remove(store / "state.sqlite3");
  EXPECT_EQ(check(), "The saved Matrix store is incomplete or inaccessible. No new encryption state was created; original files preserved.");
  // A folder under the database's name can be inspected but is no file with content, so the answer
  // is the same as for the empty file.
  fs::create_directories(store / "state.sqlite3");
  EXPECT_EQ(check(), "The saved Matrix store is incomplete. No new encryption state was created; original files preserved.");
  // The folder is empty, so a plain remove works and frees the name for the link.
  fs::remove(store / "state.sqlite3");
  write_file(folder.path / "real-state", 10);
  fs::create_symlink(folder.path / "real-state", store / "state.sqlite3");  // judged by its target
  EXPECT_EQ(check(), "ok");
  // A plain file in the folder's place is found, but holds no databases.
  fs::remove_all(store);
  // The parent folder is still there after the removal, so the file can take the store's exact
  // path. Looking up a database below a plain file fails, which gives the message for a missing
  // database and not the one for a missing store.
  write_file(store, 10);
  EXPECT_EQ(check(), "The saved Matrix store is incomplete or inaccessible. No new encryption state was created; original files preserved.");
}
