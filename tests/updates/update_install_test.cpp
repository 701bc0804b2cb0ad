// Installing at quit into a per-user copy laid out in a throw-away home: packages are real gzip tar
// archives signed per run by minisign, hostile ones included; interrupted installs run in child
// processes that are killed or held under a file size limit; read-only folders are read-only mounts
// in a private mount namespace.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/base64.h"
#include "core/update_check.h"
#include "core/update_install.h"
#include "tests/support/test_folder.h"
#include "tests/support/mount_namespace.h"

namespace tovan::core {
namespace {

namespace fs = std::filesystem;
using testing::TestFolder;

// Exact error text expected when the stored package bytes no longer match their signature. It is
// compared with both the returned error and the one in the status snapshot, so the two must stay
// identical.
constexpr std::string_view kSignatureMismatch = "Update signature does not match; installation blocked";

// One archive entry: type 'f' file, 'd' folder, 'l' link, 'h' hard link, 'p' FIFO, 'c' device.
struct Entry {
  // Handed to libarchive as is, so a test can put "../x" or an absolute path into a package.
  std::string name;
  // Only 'f' entries get a body in make_package; any letter its switch does not list ends up as a
  // regular file there.
  char type = 'f';
  // Goes through archive_entry_set_perm, which also carries the set-uid bit, as in 04755.
  mode_t mode = 0644;
  std::string data;
  // When not zero it wins over `data`, both for the size in the header and for the body.
  std::uint64_t zeros = 0;  // a file of this many zero bytes instead of `data`
  // Read only for 'l' and 'h' entries.
  std::string target;
};

// These helpers fill Entry by position, so reordering its fields means changing all six of them.
Entry file(std::string name, std::string data, mode_t mode = 0644) { return {std::move(name), 'f', mode, std::move(data), 0, {}}; }
Entry zeros(std::string name, std::uint64_t size) { return {std::move(name), 'f', 0644, {}, size, {}}; }
Entry folder(std::string name) { return {std::move(name), 'd', 0755, {}, 0, {}}; }
Entry link(std::string name, std::string target) { return {std::move(name), 'l', 0777, {}, 0, std::move(target)}; }
Entry hard(std::string name, std::string target) { return {std::move(name), 'h', 0644, {}, 0, std::move(target)}; }
Entry special(std::string name, char type) { return {std::move(name), type, 0644, {}, 0, {}}; }

// Builds the package in memory: libarchive hands each compressed piece to the callback, which
// appends it to `out`. `out` must outlive the archive handle, because closing the archive still
// writes to it.
std::string make_package(const std::vector<Entry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open2(
      a, &out, nullptr,
      [](archive*, void* user, const void* data, size_t size) -> la_ssize_t {
        static_cast<std::string*>(user)->append(static_cast<const char*>(data), size);
        // Returning the full size tells libarchive that the whole piece was taken; a smaller
        // number would make it offer the rest again.
        return static_cast<la_ssize_t>(size);
      },
      nullptr, nullptr);
  // One shared 1 MiB block serves every zero-filled file, so a 600 MiB entry never exists in
  // memory as a whole.
  const std::string zeros(1 << 20, '\0');
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, e.mode);
    switch (e.type) {
      case 'd': archive_entry_set_filetype(entry, AE_IFDIR); break;
      case 'l':
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.target.c_str());
        break;
      case 'h':
        archive_entry_set_filetype(entry, AE_IFREG);
        // A hard link is a regular entry that names another entry and carries no data, so no size
        // is set and no body follows.
        archive_entry_set_hardlink(entry, e.target.c_str());
        break;
      case 'p': archive_entry_set_filetype(entry, AE_IFIFO); break;
      case 'c':
        archive_entry_set_filetype(entry, AE_IFCHR);
        archive_entry_set_rdev(entry, makedev(1, 3));
        break;
      default:
        archive_entry_set_filetype(entry, AE_IFREG);
        // The tar header precedes the data, so the size has to be settled here. It must pick
        // between `zeros` and `data` the same way as the body code below, or libarchive would cut
        // or pad the body to the declared size.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.zeros ? e.zeros : e.data.size()));
    }
    archive_write_header(a, entry);
    if (e.type == 'f') {
      if (e.zeros) {
        // Writes at most one block per round: 900 KiB goes out in one piece, 3 MiB in three, 600
        // MiB in 600.
        for (std::uint64_t left = e.zeros; left > 0;) {
          const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
          archive_write_data(a, zeros.data(), piece);
          left -= piece;
        }
      } else {
        archive_write_data(a, e.data.data(), e.data.size());
      }
    }
    archive_entry_free(entry);
  }
  // Closing pushes the end of the tar archive and the gzip trailer through the callback; `out` is
  // complete only after this.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// A release tree: the program (a stand-in script), a library and a link between them.
std::vector<Entry> release(const std::string& version) {
  // The script prints its version, so reading the program through `current` tells which release is
  // installed. The link holds a ".." that stays inside the tree, so an installer that refused
  // every ".." would fail on an ordinary release too.
  return {
      folder("./"),
      folder("./bin/"),
      file("./bin/tovan-chat", "#!/bin/sh\necho " + version + "\n", 0755),
      folder("./lib/"),
      file("./lib/data.txt", "data of " + version),
      link("./lib/program", "../bin/tovan-chat"),
  };
}

std::vector<Entry> with(std::vector<Entry> entries, std::vector<Entry> more) {
  // The extra entries go last, so an installer working through the archive in order has already
  // met a complete, valid program when it reaches the bad entry.
  entries.insert(entries.end(), more.begin(), more.end());
  return entries;
}

// Every path under `top`, with what each link names, skipping one folder.
std::set<std::string> listing(const fs::path& top, const fs::path& skip = {}) {
  // A set, because directory iteration has no fixed order and two listings must compare equal.
  // File contents are not part of it, only paths and link targets.
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
    if (!skip.empty() && it->path() == skip) {
      // Without this the increment would still descend into the skipped folder; `continue` alone
      // leaves out just the folder's own line.
      it.disable_recursion_pending();
      continue;
    }
    std::string line = fs::relative(it->path(), top).string();
    if (it->is_symlink()) line += " -> " + fs::read_symlink(it->path()).string();
    out.insert(line);
  }
  return out;
}

std::vector<std::string> incoming_left(const fs::path& versions) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(versions)) {
    // Unfinished installs live in folders with this prefix beside the real versions, so an empty
    // result means that nothing half-unpacked remains.
    if (e.path().filename().string().starts_with(".incoming-")) out.push_back(e.path().filename().string());
  }
  return out;
}

// Runs `body` in a child process and gives its wait status.
int in_child(const std::function<int()>& body) {
  const pid_t pid = fork();
  // _exit skips the destructors and exit handlers inherited from the test process; running those
  // in the child could delete the throw-away folders the parent still uses.
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  // The raw status, not the exit code: callers need WIFEXITED or WIFSIGNALED first to tell a
  // normal end from a kill. Only files and this status come back; changes the body makes in memory
  // are lost with the child.
  return status;
}

// In a child: makes `path` a read-only mount in a private mount namespace, then runs `body`.
int with_read_only(const fs::path& path, const std::function<int()>& body) {
  return in_child([&] {
    // The namespace belongs to the child, so the read-only mount disappears with it and the parent
    // can go on writing to `path`. 99 keeps a failed set-up apart from the codes the bodies
    // return.
    if (!testing::enter_private_mount_namespace() || !testing::make_read_only(path)) return 99;
    return body();
  });
}

// Gives each test a fresh home with 0.0.9 and 0.1.0 installed by the real script, and one key pair
// for the whole suite. confirm() fills the slot and sets the flag;
// updater_->install_ready_update() then goes through `installer` to install_update_package on
// layout_. Status events collect in emitted_.
class UpdateInstall : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = std::make_unique<TestFolder>();
    const auto base = keys_->path() / "a";
    // -W makes a key without a password, so signing never stops to ask for one.
    run(std::string(TOVAN_MINISIGN) + " -G -W -p '" + base.string() + ".pub' -s '" + base.string() + ".key'");
  }
  static void TearDownTestSuite() { keys_.reset(); }
  static void run(const std::string& command) {
    // A failed ASSERT leaves only this function; the failure is recorded, but the caller carries
    // on with its next statement.
    ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
  }
  static std::string sign(std::string_view bytes, const std::string& version) {
    const auto file = keys_->path() / "signed";
    testing::write_bytes(file, bytes);
    // Since run() does not stop its caller, an old signature left here could be returned for new
    // bytes after a failed signing.
    fs::remove(keys_->path() / "signed.minisig");
    // The text after -t is minisign's trusted comment, which the signature also covers. It names
    // the version, so a signature belongs to one set of bytes and one version together.
    run(std::string(TOVAN_MINISIGN) + " -S -W -s '" + (keys_->path() / "a").string() + ".key' -t 'tovan-chat " + version +
        " linux-x86_64' -m '" + file.string() + "'");
    // The whole .minisig file is encoded, comment lines included, just as the constructor encodes
    // the whole public key file.
    return base::encode_base64(testing::read_bytes(keys_->path() / "signed.minisig"));
  }

  UpdateInstall() {
    // The per-user layout as the first-install script makes it, run for 0.0.9 and then 0.1.0:
    // two versions, `current` at 0.1.0, the launcher naming `current`.
    for (const char* version : {"0.0.9", "0.1.0"}) {
      const fs::path tree = home_.path() / "unpacked" / version;
      fs::create_directories(tree / "bin");
      testing::write_bytes(tree / "bin" / "tovan-chat", "#!/bin/sh\n");
      fs::permissions(tree / "bin" / "tovan-chat", fs::perms(0755));
      testing::write_bytes(tree / "VERSION", std::string(version) + "\n");
      fs::create_directories(tree / "legal");
      testing::write_bytes(tree / "legal" / "AGREEMENT.txt", "The agreement\n");
      testing::write_bytes(tree / "legal" / "AGREEMENT_VERSION", "1\n");
      fs::copy_file(TOVAN_INSTALL_SCRIPT, tree / "install.sh");
      // Emptying both XDG variables keeps values from the tester's own environment from leading
      // the script out of the throw-away home.
      run("HOME='" + home_.path().string() + "' XDG_DATA_HOME= XDG_CONFIG_HOME= sh '" + (tree / "install.sh").string() +
          "' --accept-agreement");
    }
    // The installed copies have to stand on their own, without the folders they were installed
    // from.
    fs::remove_all(home_.path() / "unpacked");
    // A real folder for the absolute names and links in hostile packages to aim at, so that a file
    // escaping into it would show up in the listing of the home.
    fs::create_directories(home_.path() / "outside");
    updates_ = Updates::load(home_.path() / "config", {"0.1.0", boost::json::parse(R"({"version":"0.1.0"})"), "Shipped", true,
                                                       "updates.tovanchat.test"});
    UpdaterSettings settings;
    settings.server = {"updates.tovanchat.test", "linux"};
    settings.public_key = base::encode_base64(testing::read_bytes(keys_->path() / "a.pub"));
    updater_ = std::make_unique<Updater>(*updates_, settings, [this](const boost::json::value& v) {
      emitted_.push_back(v.as_object());
    });
    // Has to follow the script runs, since it looks at the installed tree. gtest's ASSERT macros
    // cannot be used in a constructor, hence EXPECT and a guarded copy.
    auto layout = find_install_layout(versions_ / "0.1.0" / "bin" / "tovan-chat");
    EXPECT_TRUE(layout.has_value());
    if (layout) layout_ = *layout;
    // Stands in the place where the updater hands over a package that passed its signature check.
    // layout_ is read when the install runs, not when this is assigned.
    updater_->installer = [this](const UpdateRecord& record, base::ByteView package) {
      return install_update_package(layout_, package, record.version);
    };
  }

  // Puts a verified download of `bytes` for `version` in the slot and confirms its install.
  void confirm(const std::string& bytes, const std::string& version = "0.1.1") {
    // Signs whatever bytes it is given, so a hostile package passes the signature check and is
    // refused, if at all, by the unpacking code.
    UpdateRecord record{version, std::nullopt, std::nullopt, "https://updates.tovanchat.test/p.tar.gz", sign(bytes, version),
                        nullptr};
    **updates_->ready_update.lock() = std::make_pair(record, base::Bytes(bytes.begin(), bytes.end()));
    // Stands for the user's confirmation: with the flag off, install_ready_update returns false
    // and leaves the slot alone.
    updates_->restart_pending = true;
  }
  // Gives the text stored in the link, which is relative to root_, as in "versions/0.1.0".
  std::string current() { return fs::read_symlink(root_ / "current").string(); }
  bool ready_empty() { return !(*updates_->ready_update.lock())->has_value(); }

  static inline std::unique_ptr<TestFolder> keys_;
  // Must stay above the paths below, which are initialised from it in declaration order.
  TestFolder home_;
  const fs::path root_ = home_.path() / ".local" / "lib" / "tovan-chat";
  const fs::path versions_ = root_ / "versions";
  const fs::path launcher_ = home_.path() / ".local" / "bin" / "tovan-chat";
  // Declared before updater_, which works on it, so that it is destroyed after it.
  std::unique_ptr<Updates> updates_;
  std::unique_ptr<Updater> updater_;
  InstallLayout layout_;
  std::vector<boost::json::object> emitted_;
};

TEST_F(UpdateInstall, AConfirmedUpdateBecomesCurrentKeepingThePreviousVersion) {
  confirm(make_package(release("0.1.1")));
  auto installed = updater_->install_ready_update();
  ASSERT_TRUE(installed.ok()) << installed.error();
  EXPECT_TRUE(*installed);
  EXPECT_EQ(current(), "versions/0.1.1");
  EXPECT_EQ(testing::read_bytes(root_ / "current" / "bin" / "tovan-chat"), "#!/bin/sh\necho 0.1.1\n");
  // Reads through the packaged link, which shows that it was kept and still leads to the program
  // in the new version's folder.
  EXPECT_EQ(testing::read_bytes(root_ / "current" / "lib" / "program"), "#!/bin/sh\necho 0.1.1\n");
  EXPECT_TRUE(fs::exists(versions_ / "0.1.0")) << "the previous version is kept";
  EXPECT_FALSE(fs::exists(versions_ / "0.0.9")) << "older versions go";
  EXPECT_EQ(fs::read_symlink(launcher_), root_ / "current" / "bin" / "tovan-chat") << "the launcher is untouched";
  EXPECT_EQ(testing::read_bytes(home_.path() / ".local" / "share" / "applications" / "io.tovanchat.desktop.desktop"),
            "[Desktop Entry]\nType=Application\nName=Tovan Chat\nExec=\"" + launcher_.string() + "\"\n");
  EXPECT_TRUE(incoming_left(versions_).empty());
  EXPECT_EQ(fs::status(versions_ / "0.1.1" / "bin" / "tovan-chat").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
  EXPECT_FALSE(updates_->restart_pending.load());
  EXPECT_TRUE(ready_empty());
  ASSERT_FALSE(emitted_.empty());
  // The last event is still "installing": a successful install reports no later phase.
  EXPECT_EQ(emitted_.back().at("phase"), "installing");

  // The new copy is itself a per-user copy, and a restart now starts it.
  auto next = find_install_layout(versions_ / "0.1.1" / "bin" / "tovan-chat");
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->running_version, "0.1.1");
  // Being installed is not enough; a copy counts only while `current` names it, so the old version
  // stops updating itself after the switch.
  EXPECT_FALSE(find_install_layout(versions_ / "0.1.0" / "bin" / "tovan-chat").has_value());
  // Asked from the old program's path, the answer goes through `current`, so the process still
  // running 0.1.0 restarts into 0.1.1.
  EXPECT_EQ(restart_program_path(versions_ / "0.1.0" / "bin" / "tovan-chat"), root_ / "current" / "bin" / "tovan-chat");
}

TEST_F(UpdateInstall, TheRestartRunsTheCurrentProgramWithTheSameArguments) {
  // A stand-in for the new version records how it was started.
  const fs::path record = home_.path() / "started";
  fs::create_directories(versions_ / "0.1.1" / "bin");
  // printf repeats its format for each argument, giving one line apiece; "two words" would take
  // two lines if the argument were split on the way.
  testing::write_bytes(versions_ / "0.1.1" / "bin" / "tovan-chat",
                       "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + record.string() + "'\n");
  fs::permissions(versions_ / "0.1.1" / "bin" / "tovan-chat", fs::perms(0755));
  fs::remove(root_ / "current");
  fs::create_directory_symlink("versions/0.1.1", root_ / "current");
  const int status = in_child([&] {
    std::string a0 = "tovan-chat", a1 = "--minimized", a2 = "two words";
    char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
    // Does not return when the exec works, so exit status 0 comes from the script and 42 means
    // that the restart failed.
    exec_restart(versions_ / "0.1.0" / "bin" / "tovan-chat", argv);
    return 42;
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // For a #! script the kernel passes the executed path instead of argv[0], so the first line
  // shows which file really ran, not the "tovan-chat" put into argv.
  EXPECT_EQ(testing::read_bytes(record),
            (root_ / "current" / "bin" / "tovan-chat").string() + "\n--minimized\ntwo words\n");
}

TEST_F(UpdateInstall, HostileSignedPackagesAreRefusedLeavingEverythingAsItWas) {
  const fs::path outside = home_.path() / "outside";
  struct Case {
    std::string name;
    std::vector<Entry> entries;
  };
  std::vector<Entry> many = release("0.1.1");
  // With the six entries of the release this makes 10,006 in all.
  for (int i = 0; i < 10000; ++i) many.push_back(folder("./many/" + std::to_string(i) + "/"));
  // Some cases depend on how links resolve. lib/up names "..", the package's top, so "up/../x"
  // looks like lib/x as text but really lies above the top. lib/up/x would land inside the
  // package, yet writing through a link is refused all the same. The cases about bin/tovan-chat do
  // not start from release(), because its valid program would hide the defect.
  const std::vector<Case> cases = {
      {"a name climbing out", with(release("0.1.1"), {file("../x", "escaped")})},
      {"a name climbing out inside", with(release("0.1.1"), {file("lib/../../x", "escaped")})},
      {"an absolute name", with(release("0.1.1"), {file((outside / "x").string(), "escaped")})},
      {"a link leading out", with(release("0.1.1"), {link("lib/out", "../../x")})},
      {"an absolute link", with(release("0.1.1"), {link("lib/out", outside.string())})},
      {"a link climbing after a link",
       with(release("0.1.1"), {link("lib/up", ".."), link("lib/out", "up/../x")})},
      {"a file written through a link", with(release("0.1.1"), {link("lib/up", ".."), file("lib/up/x", "x")})},
      {"a hard link", with(release("0.1.1"), {hard("lib/hard", "bin/tovan-chat")})},
      {"a FIFO", with(release("0.1.1"), {special("lib/fifo", 'p')})},
      {"a device", with(release("0.1.1"), {special("lib/null", 'c')})},
      {"a set-uid file", with(release("0.1.1"), {file("lib/setuid", "x", 04755)})},
      {"10,001 entries", many},
      {"a gzip bomb past 512 MiB", with(release("0.1.1"), {zeros("lib/bomb", 600ull << 20)})},
      {"no bin/tovan-chat", {file("./lib/data.txt", "data")}},
      {"bin/tovan-chat a folder", {folder("./bin/tovan-chat/"), file("./bin/tovan-chat/x", "x", 0755)}},
      {"bin/tovan-chat a link", {file("./lib/p", "x", 0755), link("./bin/tovan-chat", "../lib/p")}},
      {"bin/tovan-chat not executable", {file("./bin/tovan-chat", "x")}},
      {"not a tar archive", {}},
  };
  // Taken once, before the loop, so anything left behind by one refusal also fails the cases after
  // it. The home is listed apart from versions/ to show on which side a stray file appeared.
  const auto before_home = listing(home_.path(), versions_);
  const auto before_versions = listing(versions_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case without entries stands for bytes that begin like a gzip file but hold no archive;
    // they are signed like the others.
    const std::string bytes = c.entries.empty() ? std::string("\x1f\x8b\x08 not an archive") : make_package(c.entries);
    confirm(bytes);
    auto installed = updater_->install_ready_update();
    ASSERT_FALSE(installed.ok());
    // Errors from the installer get this prefix; a signature mismatch is reported without it.
    EXPECT_TRUE(installed.error().starts_with("Update installer could not start: ")) << installed.error();
    EXPECT_EQ(updates_->snapshot().phase, "error");
    EXPECT_EQ(updates_->snapshot().error, installed.error());
    EXPECT_EQ(current(), "versions/0.1.0");
    EXPECT_EQ(listing(home_.path(), versions_), before_home) << "nothing written outside versions/";
    EXPECT_EQ(listing(versions_), before_versions);
    EXPECT_TRUE(incoming_left(versions_).empty());
    // A refused install uses up both the confirmation and the download, so the same bad package is
    // not tried again and the next case starts clean.
    EXPECT_FALSE(updates_->restart_pending.load());
    EXPECT_TRUE(ready_empty());
  }
}

TEST_F(UpdateInstall, FilesAddingUpPastTheSizeLimitAreRefused) {
  // The same count as the 512 MiB limit, on a smaller limit so the test writes little.
  InstallHooks hooks;
  // 2 MiB, or 2048 KiB.
  hooks.size_limit = 2 << 20;
  struct Case {
    std::string name;
    std::vector<Entry> extra;
    bool installs;
  };
  // Three files of 900 KiB each fit alone but add up to 2700 KiB, past the 2048 KiB limit; two
  // make 1800 KiB and leave room for the release's own small files. The case that installs must
  // stay last, because it moves `current` to 0.1.1 and the refused cases expect 0.1.0.
  const std::vector<Case> cases = {
      {"three files past the limit", {zeros("lib/one", 900 << 10), zeros("lib/two", 900 << 10), zeros("lib/three", 900 << 10)}, false},
      {"one file past the limit", {zeros("lib/one", 3 << 20)}, false},
      {"files within the limit", {zeros("lib/one", 900 << 10), zeros("lib/two", 900 << 10)}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = make_package(with(release("0.1.1"), c.extra));
    // Calls the installer directly, without slot or signature, so the error below comes without
    // the updater's prefix.
    auto done = install_update_package(layout_, base::as_bytes(bytes), "0.1.1", hooks);
    EXPECT_EQ(done.ok(), c.installs);
    if (!c.installs) {
      EXPECT_EQ(done.error(), "the package unpacks to more than 2 MiB");
      EXPECT_EQ(current(), "versions/0.1.0");
    } else {
      EXPECT_EQ(current(), "versions/0.1.1");
    }
    EXPECT_TRUE(incoming_left(versions_).empty());
  }
}

TEST_F(UpdateInstall, WhatIsNotVerifiedOrNotConfirmedIsNeverInstalled) {
  // Covers the whole home, versions/ included. Signing writes only to the key folder, so confirm()
  // does not disturb the comparison.
  const auto before = listing(home_.path());
  // Nothing confirmed: false, and neither the slot nor the status moves.
  const std::string bytes = make_package(release("0.1.1"));
  confirm(bytes);
  // Takes back the confirmation confirm() has just given, leaving a verified download that nobody
  // agreed to install.
  updates_->restart_pending = false;
  const auto status = update_status_json(updates_->snapshot());
  auto nothing = updater_->install_ready_update();
  ASSERT_TRUE(nothing.ok());
  EXPECT_FALSE(*nothing);
  EXPECT_FALSE(ready_empty());
  EXPECT_EQ(update_status_json(updates_->snapshot()), status);
  EXPECT_TRUE(emitted_.empty());

  // A byte changed in memory after the download's check.
  updates_->restart_pending = true;
  (**updates_->ready_update.lock())->second[100] ^= 0x01;
  auto changed = updater_->install_ready_update();
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error(), kSignatureMismatch);
  EXPECT_EQ(updates_->snapshot().phase, "error");
  EXPECT_EQ(updates_->snapshot().error, std::string(kSignatureMismatch));
  EXPECT_FALSE(updates_->restart_pending.load());
  EXPECT_TRUE(ready_empty());
  EXPECT_EQ(listing(home_.path()), before);

  // Confirmed again with the slot empty.
  updates_->restart_pending = true;
  auto gone = updater_->install_ready_update();
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), "Update is no longer ready");

  // A copy that is not a per-user install has no installer.
  updater_->installer = nullptr;
  // Fills the slot again with unchanged bytes, so the signature holds and the missing installer is
  // what stops the install.
  confirm(bytes);
  auto no_copy = updater_->install_ready_update();
  ASSERT_FALSE(no_copy.ok());
  EXPECT_EQ(no_copy.error(), "Update installer could not start: this copy is not a per-user install");
  EXPECT_EQ(listing(home_.path()), before);
}

TEST_F(UpdateInstall, InterruptedInstallsLeaveTheOldVersionCurrentAndAreCleanedAtTheNextStart) {
  // Both packages are built in the parent, before any limit applies, and the cases keep pointers
  // to them, so they must outlive the loop.
  const std::string small = make_package(release("0.1.1"));
  const std::string large = make_package(with(release("0.1.1"), {zeros("lib/large", 1 << 20)}));
  struct Case {
    std::string name;
    const std::string* package;
    std::function<void()> prepare;  // in the child, before installing
    bool killed_at_switch;
  };
  const std::vector<Case> cases = {
      {"killed between unpacking and the switch", &small, [] {}, true},
      {"a write limit", &large,
       [] {
         // 64 KiB, set only in the child. The 1 MiB file in the large package crosses it while
         // being unpacked; the kernel then sends SIGXFSZ, which by default ends the process.
         rlimit limit{65536, 65536};
         setrlimit(RLIMIT_FSIZE, &limit);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int status = in_child([&] {
      // SIGXFSZ would otherwise be able to leave a core file behind.
      rlimit no_core{0, 0};
      setrlimit(RLIMIT_CORE, &no_core);
      c.prepare();
      InstallHooks hooks;
      // The hook runs when unpacking is done but `current` has not moved. SIGKILL cannot be
      // caught, so no clean-up code in the child gets to run.
      if (c.killed_at_switch) hooks.before_switch = [] { raise(SIGKILL); };
      auto done = install_update_package(layout_, base::as_bytes(*c.package),
                                         "0.1.1", hooks);
      return done.ok() ? 0 : 1;
    });
    // A child that finishes the install, or returns an error from it, exits normally and fails
    // here.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), c.killed_at_switch ? SIGKILL : SIGXFSZ);
    EXPECT_EQ(current(), "versions/0.1.0");
    // Even a fully unpacked tree does not have its final name yet when the hook runs, so a folder
    // called 0.1.1 never holds an interrupted install.
    EXPECT_FALSE(fs::exists(versions_ / "0.1.1"));
    EXPECT_EQ(incoming_left(versions_).size(), 1u);
    // Takes the install root, not versions/. It also brings the next case back to no leftovers,
    // which its count of exactly one relies on.
    clean_interrupted_installs(root_);
    EXPECT_TRUE(incoming_left(versions_).empty());
    EXPECT_TRUE(fs::exists(versions_ / "0.1.0" / "bin" / "tovan-chat"));
  }
}

TEST_F(UpdateInstall, OnlyAWritablePerUserCopyUpdatesItself) {
  const fs::path program = versions_ / "0.1.0" / "bin" / "tovan-chat";
  struct Case {
    std::string name;
    fs::path exe;
    bool layout;
  };
  testing::write_bytes(home_.path() / "tovan-chat", "x");
  // The launcher is a link that leads through `current` to the same program, so it counts as the
  // current version. 0.0.9 is a complete install but not the one `current` names.
  const std::vector<Case> cases = {
      {"the current version", program, true},
      {"through the launcher", launcher_, true},
      {"an older version", versions_ / "0.0.9" / "bin" / "tovan-chat", false},
      {"a program elsewhere", home_.path() / "tovan-chat", false},
      {"a missing program", home_.path() / "none" / "bin" / "tovan-chat", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_install_layout(c.exe).has_value(), c.layout);
  }
  // Read-only versions: not a copy that updates itself, and an install fails with `current` kept.
  const std::string bytes = make_package(release("0.1.1"));
  // layout_ was found while versions/ was writable, so the install is really attempted and has to
  // fail by itself. The child's codes: 1, a layout was still found; 2, the install went through;
  // 99, the mount could not be made; 0, as expected.
  const int status = with_read_only(versions_, [&] {
    if (find_install_layout(program).has_value()) return 1;
    auto done = install_update_package(layout_, base::as_bytes(bytes),
                                       "0.1.1");
    return done.ok() ? 2 : 0;
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(current(), "versions/0.1.0");
  EXPECT_TRUE(incoming_left(versions_).empty());
  // Offered versions that cannot name a folder are refused before anything is written.
  for (const char* version : {"../0.1.1", "", ".hidden", "a/b"}) {
    SCOPED_TRACE(version);
    auto done = install_update_package(layout_, base::as_bytes(bytes),
                                       version);
    EXPECT_FALSE(done.ok());
    EXPECT_EQ(current(), "versions/0.1.0");
  }
}

// The first install shows the agreement and goes on only once it is accepted, on standard input or
// by --accept-agreement; the version accepted is recorded where the updater reads it.
TEST(InstallScript, InstallsOnlyOnceTheAgreementIsAcceptedAndRecordsItsVersion) {
  struct Case {
    std::string name, arguments, input;
    bool installed;
  };
  // An empty input is end of file and counts as a refusal, while the flag needs no input at all.
  // The unknown argument comes with a "y" to show that the answer does not make up for it.
  for (const auto& c : std::vector<Case>{{"declined", "", "n\n", false},
                                         {"no answer", "", "", false},
                                         {"unknown argument", "--yes", "y\n", false},
                                         {"accepted", "", "y\n", true},
                                         {"accepted unattended", "--accept-agreement", "", true}}) {
    TestFolder home;
    const fs::path tree = home.path() / "unpacked";
    fs::create_directories(tree / "bin");
    fs::create_directories(tree / "legal");
    testing::write_bytes(tree / "bin" / "tovan-chat", "#!/bin/sh\n");
    fs::permissions(tree / "bin" / "tovan-chat", fs::perms(0755));
    testing::write_bytes(tree / "VERSION", "2.1.1\n");
    testing::write_bytes(tree / "legal" / "AGREEMENT.txt", "Tovan Chat user agreement, version 3\n");
    // 3 rather than the fixture's 1, so the recorded number has to come from this file.
    testing::write_bytes(tree / "legal" / "AGREEMENT_VERSION", "3\n");
    fs::copy_file(TOVAN_INSTALL_SCRIPT, tree / "install.sh");
    // Standard input comes from a file, so the script cannot stop to wait at a terminal.
    testing::write_bytes(home.path() / "answer", c.input);
    const fs::path shown = home.path() / "shown";
    // Unlike in the fixture, XDG_CONFIG_HOME is set here, which also checks that the record
    // follows it instead of landing in a default folder.
    const std::string command = "HOME='" + home.path().string() + "' XDG_DATA_HOME= XDG_CONFIG_HOME='" +
                                (home.path() / "conf").string() + "' sh '" + (tree / "install.sh").string() + "' " +
                                c.arguments + " < '" + (home.path() / "answer").string() + "' > '" + shown.string() +
                                "' 2>&1";
    const int status = std::system(command.c_str());
    const fs::path record = home.path() / "conf" / "korvane" / "config" / "installer-agreement.json";
    EXPECT_EQ(status == 0, c.installed) << c.name << ": " << testing::read_bytes(shown);
    EXPECT_EQ(fs::exists(home.path() / ".local" / "bin" / "tovan-chat"), c.installed) << c.name;
    EXPECT_EQ(fs::exists(record), c.installed) << c.name;
    // Only runs without arguments must show the text; the script may leave it out when the flag
    // accepts it or an argument is rejected.
    if (c.arguments.empty()) {
      EXPECT_NE(testing::read_bytes(shown).find("Tovan Chat user agreement, version 3"), std::string::npos)
          << c.name << ": the agreement was not shown";
    }
    if (!c.installed) continue;
    // Compared as parsed JSON, so spacing and a final newline do not matter.
    EXPECT_EQ(boost::json::parse(testing::read_bytes(record)), boost::json::parse(R"({"agreementVersion":3})")) << c.name;
    // The mask keeps the nine read, write and execute bits; the record must be readable and
    // writable by its owner alone.
    EXPECT_EQ(fs::status(record).permissions() & fs::perms::all, fs::perms(0600)) << c.name;
    // The updater's state starts with that acceptance.
    auto updates = Updates::load(record.parent_path(), {"2.1.1", boost::json::parse(R"({"version":"2.1.1"})"), "A"});
    EXPECT_EQ(updates->snapshot().accepted_agreement, 3u) << c.name;
  }
}

}  // namespace
}  // namespace tovan::core
