#pragma once
// A client that only draws into a buffer: for a screen drawn afresh, away
// from any connection. Commit sends nothing; the owner reads the bytes.

#include <memory>
#include <string>

#include "client/DrawingClient.h"

namespace quillmark {

class BufferClient final : public DrawingClient {
 public:
  BufferClient() {
    mobjVT100 = std::make_unique<VT100>();
    keymap_ = NoKeys();
  }
  const std::string& Output() const { return mobjVT100->OutputBuffer(); }

  quillmark::Terminal* Terminal() const override { return nullptr; }
  void Commit() override {}

 private:
  // Nothing reads keys here: every buffer shares one empty keymap.
  static const std::shared_ptr<const quillmark::Keymap>& NoKeys() {
    static const auto none = std::make_shared<const quillmark::Keymap>();
    return none;
  }
};

}  // namespace quillmark
