#include "net/TelnetStage.h"

#include "common/Metrics.h"

namespace quillmark {

TelnetStage::TelnetStage(std::shared_ptr<ByteStream> below, bool negotiate) : below_(std::move(below)) {
  below_->OnReceive = [this] {
    if (OnReceive) OnReceive();
  };
  below_->OnClose = [this] {
    if (OnClose) OnClose();
  };
  if (!negotiate) return;
  commands_.emplace();
  below_->Send(TelnetCommandFilter::kOffer);
}

TelnetStage::~TelnetStage() {
  below_->OnReceive = nullptr;
  below_->OnClose = nullptr;
}

std::string_view TelnetStage::Read() {
  std::string_view data = below_->Read();
  // What crossed the wire, telnet commands included.
  Counters().bytesFromTerminals += data.size();
  return commands_ ? commands_->Filter(data) : data;
}

}  // namespace quillmark
