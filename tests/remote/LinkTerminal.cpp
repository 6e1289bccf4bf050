#include "remote/LinkTerminal.h"

namespace quillmark::testing {

LinkTerminal::LinkTerminal(std::unique_ptr<LinkClient> link, int rows, int cols)
    : screen(rows, cols), link_(std::move(link)) {}

void LinkTerminal::Pump(std::chrono::milliseconds wait) {
  link_->ReadFor(wait);
  std::string fresh = link_->Take();
  all_ += fresh;
  screen.Feed(fresh);
}

bool LinkTerminal::ClosedWithin(std::chrono::milliseconds wait) {
  const auto end = std::chrono::steady_clock::now() + wait;
  while (link_->Open() && !link_->Closed() && std::chrono::steady_clock::now() < end) Pump(std::chrono::milliseconds(50));
  return link_->Closed();
}

}  // namespace quillmark::testing
