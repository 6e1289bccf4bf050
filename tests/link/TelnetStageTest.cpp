// The telnet stage of a terminal link: what the terminal connection above
// it receives of what crossed the wire, and what it sends first.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "link/ByteStream.h"
#include "common/modGlobal.h"
#include "link/TelnetStage.h"

namespace quillmark {
namespace {

// A stream whose reads are given by the test.
class FakeStream final : public ByteStream {
 public:
  void Send(std::string_view data) override { sent.append(data); }
  void Close() override { closed = true; }
  const std::string& RemoteAddress() const override { return address; }
  std::string_view Read() override { return received; }
  bool Connected() const override { return !closed; }
  std::string_view Transport() const override { return "telnet"; }

  void Receive(std::string data) {
    received = std::move(data);
    if (OnReceive) OnReceive();
  }

  std::string sent, received, address = "127.0.0.9";
  bool closed = false;
};

struct Case {
  std::string read;
  std::string typed;
};

std::vector<std::string> TypedThrough(TelnetStage& stage, FakeStream& below, const std::vector<Case>& cases) {
  std::vector<std::string> typed;
  stage.OnReceive = [&] { typed.emplace_back(stage.Read()); };
  for (const Case& c : cases) below.Receive(c.read);
  return typed;
}

TEST(TelnetStage, TelnetCommandsAtTheStartOfAReadAreSkipped) {
  const std::vector<Case> cases = {
      {"\xFF\xFB\x01" "abc", "abc"},
      {"\xFF\xFB\x01\xFF\xFD\x03" "a", "a"},
      {"\xFF\xFB", ""},
      {"\xFF\xFB\x01" "\x1B[A", "\x1B[A"},
      {"a\xFF" "b", "a\xFF" "b"},
      {"\xFF\xFB\x01" "A", "A"},
  };
  auto below = std::make_shared<FakeStream>();
  TelnetStage stage(below, false);
  const std::vector<std::string> typed = TypedThrough(stage, *below, cases);
  ASSERT_EQ(typed.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(typed[i], cases[i].typed) << EncodeEscapes(cases[i].read);
  EXPECT_EQ(below->sent, "") << "no telnet command is sent without negotiation";
}

TEST(TelnetStage, ANegotiatingLinkOffersFirstAndDropsEveryCommand) {
  auto below = std::make_shared<FakeStream>();
  TelnetStage stage(below, true);
  EXPECT_EQ(below->sent, "\xFF\xFB\x01\xFF\xFB\x03");
  const std::vector<std::string> typed =
      TypedThrough(stage, *below, {{"a\xFF\xFD\x01" "b", ""}, {"\xFF\xFF" "c", ""}, {"\xFF", ""}, {"\xFB\x01" "d", ""}});
  // IAC IAC is the data byte 255, also where it begins a read; a command
  // split over two reads is dropped whole.
  EXPECT_EQ(typed, (std::vector<std::string>{"ab", "\xFF" "c", "", "d"}));
}

TEST(TelnetStage, SendsAndClosesThroughTheStreamBelow) {
  auto below = std::make_shared<FakeStream>();
  TelnetStage stage(below, false);
  bool closed = false;
  stage.OnClose = [&] { closed = true; };
  stage.Send("screen");
  EXPECT_EQ(below->sent, "screen");
  EXPECT_EQ(stage.RemoteAddress(), "127.0.0.9");
  below->OnClose();
  EXPECT_TRUE(closed);
  stage.Close();
  EXPECT_TRUE(below->closed);
  EXPECT_FALSE(stage.Connected());
}

}  // namespace
}  // namespace quillmark
