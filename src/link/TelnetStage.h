#pragma once
// The telnet protocol of a terminal link, as a stage on its byte stream:
// the offer at the start and the command filter when the link negotiates
// (TelnetNegotiation), or else the skip of the telnet commands that begin
// a read. Only telnet links have it.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "link/ByteStream.h"
#include "common/Snapshot.h"
#include "common/SnapshotCarrier.h"
#include "link/TelnetCommandFilter.h"

namespace quillmark {

class TelnetStage final : public ByteStream {
 public:
  // Sends the offer at once when `negotiate`.
  TelnetStage(std::shared_ptr<ByteStream> below, bool negotiate);
  // A live upgrade: the stage as its predecessor left it; no offer is sent.
  static std::shared_ptr<TelnetStage> Resume(std::shared_ptr<ByteStream> below, SnapshotReader& in);
  // A live upgrade: whether the link negotiates and where its command
  // filter stands, carried either way.
  void Carry(SnapshotCarrier& carry);
  ~TelnetStage() override;

  void Send(std::string_view data) override { below_->Send(data); }
  void Close() override { below_->Close(); }
  void CloseWhenSent(std::function<void()> left) override { below_->CloseWhenSent(std::move(left)); }
  const std::string& RemoteAddress() const override { return below_->RemoteAddress(); }
  // The typed bytes of what arrived.
  std::string_view Read() override;
  bool Connected() const override { return below_->Connected(); }
  std::optional<StreamHandOver> HandOver() const override { return below_->HandOver(); }
  void SaveLayers(SnapshotWriter& out) override;
  Transport Kind() const override { return below_->Kind(); }

 private:
  struct Resumed {};
  TelnetStage(std::shared_ptr<ByteStream> below, Resumed);

  std::shared_ptr<ByteStream> below_;
  std::optional<TelnetCommandFilter> commands_;
};

}  // namespace quillmark
