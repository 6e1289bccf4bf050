// Cutting a host's byte stream into frames, whatever the read boundaries.

#include <gtest/gtest.h>

#include "net/HostFrames.h"

namespace quillmark {
namespace {

using Frames = std::vector<std::string>;

// Collects the frames of one read as copies, independent of the block they came from. `dropped`,
// when given, receives the number of bytes discarded by this call alone.
Frames Feed(HostFrames& frames, std::string_view block, size_t* dropped = nullptr) {
  Frames out;
  const size_t d = frames.Feed(block, [&](std::string_view f) { out.emplace_back(f); });
  if (dropped) *dropped = d;
  return out;
}

// The bytes FF EF end a frame. Two terminators in a row make an empty frame, and an FF followed by
// anything else is data, as in the last frame.
const std::string kStream = std::string("0E\xFF\xEF") + "12Hd0f0005Hello\xFF\xEF" + "\xFF\xEF" + "0\xFF" "x\xFF\xEF";
const Frames kExpected = {"0E", "12Hd0f0005Hello", "", "0\xFF" "x"};

TEST(HostFrames, EveryFrameOnceWhereverTheReadsSplit) {
  for (size_t a = 0; a <= kStream.size(); ++a) {
    // With b equal to a the middle read is empty, which must not disturb a frame or terminator
    // begun before it.
    for (size_t b = a; b <= kStream.size(); b += 3) {
      HostFrames frames;
      Frames got = Feed(frames, std::string_view(kStream).substr(0, a));
      for (auto& f : Feed(frames, std::string_view(kStream).substr(a, b - a))) got.push_back(f);
      for (auto& f : Feed(frames, std::string_view(kStream).substr(b))) got.push_back(f);
      EXPECT_EQ(got, kExpected) << "cuts at " << a << " and " << b;
      EXPECT_EQ(frames.Pending(), 0u);
    }
  }
}

TEST(HostFrames, ATerminatorSplitBetweenReadsStillEndsTheFrame) {
  HostFrames frames;
  EXPECT_TRUE(Feed(frames, "5Hab\xFF").empty());
  EXPECT_EQ(Feed(frames, "\xEF"), Frames{"5Hab"});
}

TEST(HostFrames, AnOverlongTailIsDroppedAndTheStreamGoesOn) {
  HostFrames frames;
  size_t dropped = 0;
  EXPECT_TRUE(Feed(frames, std::string(40 * 1024, 'x'), &dropped).empty());
  EXPECT_EQ(dropped, 0u);
  EXPECT_TRUE(Feed(frames, std::string(30 * 1024, 'x'), &dropped).empty());
  // The count covers the 40 KiB kept from the first read as well as the new 30 KiB: the unfinished
  // frame is dropped whole.
  EXPECT_EQ(dropped, 70u * 1024);
  EXPECT_EQ(frames.Pending(), 0u);
  // Nothing of the dropped tail may stick to the front of this frame.
  EXPECT_EQ(Feed(frames, "0*\xFF\xEF", &dropped), Frames{"0*"});
  EXPECT_EQ(dropped, 0u);
}

}  // namespace
}  // namespace quillmark
