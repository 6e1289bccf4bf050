#include "link/TelnetStage.h"

#include <algorithm>

#include "common/Metrics.h"
#include "link/Socket.h"


namespace quillmark {

namespace {
constexpr unsigned char kIac = 255;
}  // namespace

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
  SnapshotCarrier carry(in);
  stage->Carry(carry);
  return stage;
}

void TelnetStage::SaveLayers(SnapshotWriter& out) {
  below_->SaveLayers(out);
  SnapshotCarrier carry(out);
  Carry(carry);
}

void TelnetStage::Carry(SnapshotCarrier& carry) {
  bool negotiates = commands_.has_value();
  carry(negotiates);
  if (!negotiates) return;
  if (carry.Restoring()) commands_.emplace();
  int32_t position = commands_->Position();
  carry(position);
  if (carry.Restoring()) commands_->Position(position);
}

TelnetStage::~TelnetStage() {
  below_->OnReceive = nullptr;
  below_->OnClose = nullptr;
}

std::string_view TelnetStage::Read() {
  std::string_view data = below_->Read();
  // The filter leaves only typed bytes: a 255 it lets through was sent as
  // IAC IAC and is one.
  if (commands_) return commands_->Filter(data);
  // Without negotiation only a command at the start of a read, or right
  // after another, is taken for one: anywhere else 255 is a typed byte.
  while (!data.empty() && static_cast<unsigned char>(data.front()) == kIac)
    data.remove_prefix(std::min<size_t>(3, data.size()));
  return data;
}

// Only telnet links pass to another process: a socket with its telnet stage.
std::shared_ptr<ByteStream> ResumeLink(const StreamHandOver& bottom, SnapshotReader& in) {
  auto socket = std::make_shared<Socket>();
  socket->Adopt(bottom.descriptor, bottom.unsent);
  socket->CountReceived(Counters().bytesFromTerminals);
  return TelnetStage::Resume(std::move(socket), in);
}

}  // namespace quillmark
