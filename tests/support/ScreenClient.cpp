/*
 * Moves the VT100 writer's buffered bytes into a record and the emulator, clearing the buffer so
 * that no byte is committed twice.
 */
#include "support/ScreenClient.h"

namespace quillmark::testing {

ScreenClient::ScreenClient(int rows, int cols) : screen_(rows, cols) {
  keymap_.ID("VT220");
  keymap_.LoadVT220Table();
}

void ScreenClient::Commit() {
  const std::string& out = vt100_.OutputBuffer();
  committed_ += out;
  screen_.Feed(out);
  ++commits_;
  // Must come last, because out refers to this buffer.
  vt100_.ClearOutputBuffer();
}

std::string ScreenClient::Flush() {
  std::string out = vt100_.OutputBuffer();
  Commit();
  return out;
}

std::string ScreenClient::TakeCommitted() {
  std::string out;
  out.swap(committed_);
  return out;
}

}  // namespace quillmark::testing
