#pragma once
// A terminal of any transport as the end-to-end tests see it: what its link
// receives is drawn on a VT220 emulator, as the operator would see it, and
// kept as bytes. Every wait has a deadline.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "remote/LinkClient.h"
#include "support/VTermScreen.h"

namespace quillmark::testing {

class LinkTerminal {
 public:
  LinkTerminal(std::unique_ptr<LinkClient> link, int rows, int cols);
  virtual ~LinkTerminal() = default;

  bool Open() const { return link_->Open(); }
  void Type(std::string_view keys) { link_->Send(keys); }
  // Draws what arrives within `wait`.
  void Pump(std::chrono::milliseconds wait = std::chrono::milliseconds(300));
  // Draws what arrives until the screen satisfies `pred`, the link ends or
  // the deadline passes.
  template <class Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds wait = std::chrono::milliseconds(5000)) {
    const auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
      Pump(std::chrono::milliseconds(20));
      if (pred(screen)) return true;
      if (std::chrono::steady_clock::now() >= end || link_->Closed() || !link_->Open()) return pred(screen);
    }
  }
  bool WaitForText(int row, int col, std::string_view text,
                   std::chrono::milliseconds wait = std::chrono::milliseconds(5000)) {
    return WaitFor([&](const auto& s) { return s.Text(row, col, static_cast<int>(text.size())) == text; }, wait);
  }
  // True when the server has closed the link within `wait`; draws what came before.
  bool ClosedWithin(std::chrono::milliseconds wait);
  // Everything received so far, as bytes.
  const std::string& Bytes() const { return all_; }
  LinkClient& Link() const { return *link_; }

  VTermScreen screen;

 private:
  std::unique_ptr<LinkClient> link_;
  std::string all_;
};

}  // namespace quillmark::testing
