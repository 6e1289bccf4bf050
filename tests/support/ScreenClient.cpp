#include "support/ScreenClient.h"

namespace quillmark::testing {

ScreenClient::ScreenClient(int rows, int cols) : screen_(rows, cols) {
  mutableKeymap_->ID("VT220");
  mutableKeymap_->LoadVT220Table();
  keymap_ = mutableKeymap_;
  mobjVT100 = std::make_unique<VT100>();
}

void ScreenClient::Commit() {
  const std::string& out = mobjVT100->OutputBuffer();
  committed_ += out;
  screen_.Feed(out);
  ++commits_;
  mobjVT100->ClearOutputBuffer();
}

std::string ScreenClient::Flush() {
  std::string out = mobjVT100->OutputBuffer();
  Commit();
  return out;
}

std::string ScreenClient::TakeCommitted() {
  std::string out;
  out.swap(committed_);
  return out;
}

}  // namespace quillmark::testing
