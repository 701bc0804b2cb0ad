/*
 * Checks the re-encoding of GIF previews with small GIFs built in memory, so the tests need no
 * picture files. A source goes from make_gif through reencode_gif_preview, and the result is
 * decoded again with read_gif, so that sizes, delays, disposal and pixels can be compared.
 * Refusals are compared by their exact text, which means a reworded message breaks these tests.
 * The last test takes the longer path: it fetches through a stub network into a temporary cache
 * folder and counts the requests that reach the stub.
 */
#include "core/gif_preview.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "core/preview_media.h"
#include "tests/previews/gif_pictures.h"
#include "tests/previews/stub_network.h"
#include "tests/support/test_folder.h"

namespace tovan::core {
namespace {

namespace fs = std::filesystem;
using testing::GifFrame;
using testing::make_gif;
using testing::read_gif;

using testing::kPublic;

std::vector<GifFrame> frames(int count) { return std::vector<GifFrame>(static_cast<std::size_t>(count)); }

// A GIF whose screen bytes say this size (giflib's encoder would refuse 0).
std::string with_screen(int width, int height) {
  // The screen size sits in bytes 6 to 9, right after the six-byte signature, low byte first. A
  // width of 2049 is 0x0801, so byte 6 becomes 0x01 and byte 7 becomes 0x08. The frame inside
  // stays 1 x 1, so a refusal can only come from the declared canvas.
  std::string gif = make_gif(1, 1, frames(1));
  gif[6] = static_cast<char>(width & 0xFF);
  gif[7] = static_cast<char>(width >> 8);
  gif[8] = static_cast<char>(height & 0xFF);
  gif[9] = static_cast<char>(height >> 8);
  return gif;
}

// A frame filling 240 x 180 (the fitting box itself, so the frame is not resampled) with `colours`
// distinct colours in vertical bands.
GifFrame banded(int colours, int offset = 0) {
  GifFrame f;
  f.width = 240;
  f.height = 180;
  // The default colours have to go first, or index i would not mean the i-th colour pushed below.
  f.colours.clear();
  for (int i = 0; i < colours; ++i) {
    // Red is i itself, which keeps the colours distinct up to the 256 a byte can hold. The offset
    // moves green only, so frames made with offsets 0 and 100 have no colour in common.
    f.colours.push_back({static_cast<GifByteType>(i), static_cast<GifByteType>((i * 7 + offset) % 256),
                         static_cast<GifByteType>(255 - i)});
  }
  for (int y = 0; y < f.height; ++y) {
    for (int x = 0; x < f.width; ++x) f.pixels.push_back(static_cast<GifPixelType>((x + y * 240) % colours));
  }
  return f;
}

// Folds success and failure into one string so that a table of cases can hold either. The picture
// itself is dropped here.
std::string reencoded(const std::string& gif) {
  auto out = reencode_gif_preview(gif);
  return out ? "ok" : out.error();
}

TEST(GifPreview, LimitsHoldBeforeTheWorkIsDone) {
  // Source for the damaged cases. Cutting six bytes removes the one-byte trailer and the end of
  // the second frame, while keeping eight bytes cuts inside the screen size.
  const std::string two = make_gif(10, 10, frames(2));
  struct Case {
    std::string what, gif, answer;
  };
  // Two budgets meet here. 16 frames of 1000 x 1000 make 16 million pixels and pass, and a 17th is
  // too many. 121 frames of 100 x 100 are only 1.21 million pixels, so that refusal shows a
  // separate cap of 120 frames. The canvas has two limits as well: 2049 is too wide at any height,
  // and 1001 x 1000 is refused although both sides are below 2048.
  for (const auto& [what, gif, answer] : std::initializer_list<Case>{
           {"1000x1000, 16 frames", make_gif(1000, 1000, frames(16)), "ok"},
           {"1000x1000, 17 frames", make_gif(1000, 1000, frames(17)), "GIF preview frame budget exceeded"},
           {"100x100, 120 frames", make_gif(100, 100, frames(120)), "ok"},
           {"100x100, 121 frames", make_gif(100, 100, frames(121)), "GIF preview frame budget exceeded"},
           {"10,000 frames", make_gif(2, 2, frames(10'000)), "GIF preview frame budget exceeded"},
           {"2048 wide", with_screen(2048, 100), "ok"},
           {"2049 wide", with_screen(2049, 100), "GIF preview canvas exceeds decoder limits"},
           {"0 wide", with_screen(0, 100), "GIF preview canvas exceeds decoder limits"},
           {"1001 x 1000", with_screen(1001, 1000), "GIF preview canvas exceeds decoder limits"},
           {"cut in frame 2", two.substr(0, two.size() - 6), "Truncated GIF preview"},
           {"header, no frame", make_gif(10, 10, {}), "GIF preview exceeds output limits"},
           {"not a GIF", "\x89PNG\r\n\x1a\n and the rest", "Invalid GIF preview"},
           {"cut header", two.substr(0, 8), "Invalid GIF preview"},
           {"over 4 MiB", two + std::string(4 * 1024 * 1024, '\0'), "GIF preview exceeds four MiB"},
       }) {
    EXPECT_EQ(reencoded(gif), answer) << what;
  }
}

TEST(GifPreview, FramesAreFittedAndLoopForever) {
  struct Case {
    int width, height, out_width, out_height;
  };
  // The picture is scaled to fit 240 x 180 with its proportions kept, and small ones are enlarged.
  // 100 x 50 grows by 2.4 to 240 x 120, 480 x 480 is bound by the height and gives 180 x 180, and
  // 2048 x 100 gives a height of 11.7, rounded to 12.
  for (auto [width, height, out_width, out_height] :
       std::initializer_list<Case>{{100, 50, 240, 120}, {480, 480, 180, 180}, {2048, 100, 240, 12}}) {
    std::vector<GifFrame> two = frames(2);
    // A delay unlike the first frame's shows that each frame keeps its own timing.
    two[1].delay = 37;
    auto out = reencode_gif_preview(make_gif(width, height, two));
    ASSERT_TRUE(out) << out.error();
    const auto read = read_gif(*out);
    ASSERT_EQ(read.error, "");
    EXPECT_EQ(read.width, out_width);
    EXPECT_EQ(read.height, out_height);
    // Without a global table, every frame has to bring its own colours.
    EXPECT_FALSE(read.global_map);
    // The source played once (no loop extension); the preview loops forever.
    EXPECT_EQ(read.loop, 0);
    ASSERT_EQ(read.frames.size(), 2u);
    // Each frame is a complete picture of the full width that is cleared before the next, so no
    // output frame relies on the one before it.
    for (const auto& frame : read.frames) {
      EXPECT_EQ(frame.width, out_width);
      EXPECT_EQ(frame.disposal, DISPOSE_BACKGROUND);
    }
    EXPECT_EQ(read.frames[0].delay, 5);
    EXPECT_EQ(read.frames[1].delay, 37);
  }
  auto looped = reencode_gif_preview(make_gif(10, 10, frames(1), true));
  ASSERT_TRUE(looped);
  EXPECT_EQ(read_gif(*looped).loop, 0);
}

TEST(GifPreview, FramesAreComposedWithTheirDisposal) {
  // A red 240 x 180 frame, then a blue 10 x 10 square that is cleared afterwards (disposal 2), then
  // a 1 x 1 frame: the third frame shows the red background with the square's place transparent.
  GifFrame red;
  red.width = 240;
  red.height = 180;
  GifFrame square;
  square.width = square.height = 10;
  square.left = square.top = 20;
  square.pixels.assign(100, 1);
  square.disposal = 2;
  GifFrame dot;
  dot.left = 200;
  auto out = reencode_gif_preview(make_gif(240, 180, {red, square, dot}));
  ASSERT_TRUE(out) << out.error();
  const auto read = read_gif(*out);
  ASSERT_EQ(read.frames.size(), 3u);
  // The row length of 240 is fixed, which holds only because the source already has the output
  // size. For the same reason source coordinates can be used unchanged: the square covers 20 to 29
  // both ways, so (25, 25) lies inside it and (5, 5) outside.
  auto at = [&](std::size_t frame, int x, int y) { return read.frames[frame].pixels[static_cast<std::size_t>(y) * 240 + x]; };
  EXPECT_EQ(at(1, 25, 25), 0x0000FFu);
  EXPECT_EQ(at(1, 5, 5), 0xFF0000u);
  EXPECT_EQ(at(2, 25, 25), 0xFF000000u);  // cleared to transparent
  EXPECT_EQ(at(2, 5, 5), 0xFF0000u);
}

TEST(GifPreview, TwoHundredFiftySixColoursStayExactAndMoreAreReduced) {
  const GifFrame exact = banded(256);
  std::vector<std::uint32_t> expected;
  // Packs each colour as 0xRRGGBB, the form read_gif reports. The sort puts the list in the order
  // the comparison expects.
  for (const auto& c : exact.colours) expected.push_back(std::uint32_t{c.Red} << 16 | std::uint32_t{c.Green} << 8 | c.Blue);
  std::sort(expected.begin(), expected.end());
  auto out = reencode_gif_preview(make_gif(240, 180, {exact}));
  ASSERT_TRUE(out) << out.error();
  auto read = read_gif(*out);
  ASSERT_EQ(read.frames.size(), 1u);
  EXPECT_EQ(read.frames[0].colours, expected);

  // A second 256-colour frame over the right half of the same 240 x 180 screen (nothing is resampled)
  // leaves 512 colours on the canvas: the quantiser reduces them to one table of at most 256 whose
  // colours stay close to the picture's own.
  GifFrame right = banded(256, 100);
  right.left = 120;
  right.width = 120;
  right.pixels.clear();
  for (int y = 0; y < 180; ++y) {
    for (int x = 0; x < 120; ++x) right.pixels.push_back(static_cast<GifPixelType>((x * 3 + y * 5) % 256));
  }
  auto two = reencode_gif_preview(make_gif(240, 180, {exact, right}));
  ASSERT_TRUE(two) << two.error();
  read = read_gif(*two);
  ASSERT_EQ(read.frames.size(), 2u);
  const auto& reduced = read.frames[1];
  EXPECT_LE(reduced.colours.size(), 256u);
  // A lower bound as well, so that a quantiser that used only a few of its entries would not pass.
  EXPECT_GT(reduced.colours.size(), 128u);
  double error = 0;
  for (int y = 0; y < 180; ++y) {
    for (int x = 0; x < 240; ++x) {
      // The two sources have different row lengths: the left half is read from the 240-wide frame,
      // the right half from the 120-wide one with x shifted back by 120.
      const GifColorType c = x < 120 ? exact.colours[exact.pixels[y * 240 + x]] : right.colours[right.pixels[y * 120 + x - 120]];
      const std::uint32_t got = reduced.pixels[static_cast<std::size_t>(y) * 240 + x];
      // A pixel that came out transparent would read as 0xFF000000 and add about 65,000 to the
      // sum, so a dozen of them would already break the mean limit below.
      error += std::abs(static_cast<int>(got >> 16) - c.Red) + std::abs(static_cast<int>((got >> 8) & 0xFF) - c.Green) +
               std::abs(static_cast<int>(got & 0xFF) - c.Blue);
    }
  }
  EXPECT_LT(error / (240 * 180 * 3), 6.0) << "mean error per channel";
}

TEST(GifPreview, CachedAnimationsComeFromTheStubOnce) {
  // The handler refers to this map and to the counter, so both are declared before the network and
  // outlive it.
  std::map<std::string, std::string> answers{
      {"/ok.gif", make_gif(100, 50, frames(3))},
      {"/many.gif", make_gif(2, 2, frames(10'000))},
      {"/cut.gif", make_gif(10, 10, frames(2)).substr(0, 40)},
  };
  int asked = 0;
  testing::StubNetwork net({{"static.klipy.com", kPublic}}, [&](const testing::StubRequest& r) {
    ++asked;
    // The type is text/plain on purpose: the good GIF is accepted all the same, so it is not
    // judged by its content type.
    return testing::respond(200, "text/plain", answers.at(r.target));
  });
  testing::TestFolder cache;
  const std::string url = "https://static.klipy.com/ok.gif";
  auto first = cached_gif_animation_on(net.network(), url, cache.path());
  ASSERT_TRUE(first) << first.error();
  const auto digest = base::sha256(url);
  // The cache name is the SHA-256 of the URL text in hex, so a different spelling of the same
  // address would get its own file.
  EXPECT_EQ(*first, cache.path() / "gifs" / (base::hex_encode(base::ByteView(digest.data(), digest.size())) + ".preview.gif"));
  EXPECT_EQ(read_gif(testing::read_bytes(*first)).frames.size(), 3u);
  EXPECT_EQ(*cached_gif_animation_on(net.network(), url, cache.path()), *first);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(cached_gif_animation_on(net.network(), "https://static.klipy.com/many.gif", cache.path()).error(),
            "GIF preview frame budget exceeded");
  EXPECT_EQ(cached_gif_animation_on(net.network(), "https://static.klipy.com/cut.gif", cache.path()).error(),
            "Truncated GIF preview");
  EXPECT_EQ(cached_gif_animation_on(net.network(), "https://127.0.0.1/x.gif", cache.path()).error(),
            "Private preview addresses are blocked");
  // One request each for the good, the oversized and the cut GIF. The repeated URL was answered
  // from the cache, and the loopback address was refused before any request.
  EXPECT_EQ(asked, 3);
  // Only the good preview is in the cache: refusals leave nothing behind.
  EXPECT_EQ(testing::entries_below(cache.path() / "gifs").size(), 1u);
}

}  // namespace
}  // namespace tovan::core
