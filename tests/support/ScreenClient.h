#pragma once
// A client for screen-model tests: every operation goes to a real VT100
// writer; Commit records the bytes and feeds them to a VT220 emulator, so a
// test can assert both the exact bytes and what the operator sees.

#include <memory>
#include <string>
#include <string_view>

#include "client/DrawingClient.h"
#include "support/VTermScreen.h"

namespace quillmark::testing {

class ScreenClient : public DrawingClient {
 public:
  // The keymap is the built-in VT220 table unless a test changes it.
  explicit ScreenClient(int rows = 24, int cols = 80);

  quillmark::Terminal* Terminal() const override { return terminal_; }
  void Commit() override;

  // Bytes buffered and not yet committed.
  const std::string& Pending() const { return mobjVT100->OutputBuffer(); }
  // Commits what is pending and returns it: for parts that never commit.
  std::string Flush();
  // Every committed byte since the start or the last TakeCommitted.
  const std::string& Committed() const { return committed_; }
  std::string TakeCommitted();
  int Commits() const { return commits_; }

  quillmark::Keymap& MutableKeymap() { return *mutableKeymap_; }
  void SetTerminal(quillmark::Terminal* terminal) { terminal_ = terminal; }
  VTermScreen& Screen() { return screen_; }

 private:
  // The same keymap the drawing reads, open to the test.
  std::shared_ptr<quillmark::Keymap> mutableKeymap_ = std::make_shared<quillmark::Keymap>();
  quillmark::Terminal* terminal_ = nullptr;
  VTermScreen screen_;
  std::string committed_;
  int commits_ = 0;
};

}  // namespace quillmark::testing
