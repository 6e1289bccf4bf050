#include "net/TelnetStage.h"

#include "common/Metrics.h"

namespace quillmark {

TelnetStage::TelnetStage(std::shared_ptr<ByteStream> below, bool negotiate)
    : TelnetStage(std::move(below), Resumed{}) {
  if (!negotiate) return;
  commands_.emplace();
  below_->Send(TelnetCommandFilter::kOffer);
}

TelnetStage::TelnetStage(std::shared_ptr<ByteStream> below, Resumed) : below_(std::move(below)) {
  below_->OnReceive = [this] {
    if (OnReceive) OnReceive();
  };
  below_->OnClose = [this] {
    if (OnClose) OnClose();
  };
}

std::shared_ptr<TelnetStage> TelnetStage::Resume(std::shared_ptr<ByteStream> below, SnapshotReader& in) {
  std::shared_ptr<TelnetStage> stage(new TelnetStage(std::move(below), Resumed{}));
  if (in.Bool()) stage->commands_.emplace().Position(in.Int32());
  return stage;
}

void TelnetStage::Save(SnapshotWriter& out) const {
  out.Bool(commands_.has_value());
  if (commands_) out.Int(commands_->Position());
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
