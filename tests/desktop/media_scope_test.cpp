/*
 * Tests the two decisions behind serving a media file: whether MediaScope lets a path through, and
 * which bytes a range header asks for. Approval and lookup both follow links, so what is
 * remembered is the file and not the name it was approved under.
 */
#include "desktop/media_scope.h"

#include <gtest/gtest.h>

#include <fstream>
#include <initializer_list>

#include "tests/desktop/temp_folder.h"

namespace tovan::desktop {
namespace {

TEST(MediaScope, ServesOnlyAdmittedFilesAfterResolvingLinksAgain) {
  testing::TempFolder folder;
  const auto media = folder.path() / "clip.mp4", other = folder.path() / "secret.txt", link = folder.path() / "link.mp4";
  std::ofstream(media) << "video";
  std::ofstream(other) << "secret";
  std::filesystem::create_symlink(media, link);
  MediaScope scope;
  // Before any approval even an existing file is refused.
  EXPECT_FALSE(scope.resolve(media));
  ASSERT_TRUE(scope.approve(link));  // admits what the link points to
  EXPECT_EQ(scope.resolve(media), std::filesystem::canonical(media));
  EXPECT_EQ(scope.resolve(link), std::filesystem::canonical(media));
  // The link now points elsewhere: the request resolves to a file that was never admitted.
  std::filesystem::remove(link);
  // The old link had to be removed first, because create_symlink fails on a name that exists. The
  // approval of the video does not pass to the link's new target.
  std::filesystem::create_symlink(other, link);
  EXPECT_FALSE(scope.resolve(link));
  EXPECT_FALSE(scope.resolve("clip.mp4"));
  // Folders and missing files cannot be approved.
  EXPECT_FALSE(scope.approve(folder.path()));
  EXPECT_FALSE(scope.approve(folder.path() / "missing"));
}

TEST(MediaScope, ByteRanges) {
  struct Case {
    const char* header;
    RangeOutcome outcome;
    std::uint64_t first, last;
  };
  // For 1,000 bytes the last position is 999, and both ends are inclusive. "-10" means the final
  // ten, from 990; an end or a suffix that is too long is cut to the file. A start at 1000, a
  // reversed pair or a non-number is unsatisfiable, while several ranges or another unit give the
  // whole file.
  for (auto [header, outcome, first, last] : std::initializer_list<Case>{
           {"bytes=0-99", RangeOutcome::partial, 0, 99},
           {"bytes=100-", RangeOutcome::partial, 100, 999},
           {"bytes=-10", RangeOutcome::partial, 990, 999},
           {"bytes=900-5000", RangeOutcome::partial, 900, 999},
           {"bytes=-5000", RangeOutcome::partial, 0, 999},
           {"bytes=1000-", RangeOutcome::unsatisfiable, 0, 0},
           {"bytes=5-4", RangeOutcome::unsatisfiable, 0, 0},
           {"bytes=x-", RangeOutcome::unsatisfiable, 0, 0},
           {"bytes=0-1,5-6", RangeOutcome::whole, 0, 0},
           {"items=0-1", RangeOutcome::whole, 0, 0}}) {
    ByteRange range{0, 0};
    EXPECT_EQ(parse_byte_range(header, 1000, range), outcome) << header;
    // The zeros in the other rows are only fillers, so the range is compared for partial answers
    // alone.
    if (outcome == RangeOutcome::partial) {
      EXPECT_EQ(range.first, first) << header;
      EXPECT_EQ(range.last, last) << header;
    }
  }
}

}  // namespace
}  // namespace tovan::desktop
