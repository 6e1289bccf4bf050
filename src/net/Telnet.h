#pragma once
// One live connection from a terminal: draws for its session through the
// VT100 writer and commits to its byte stream, and turns received bytes into
// the session's key calls. What carries the bytes is the stream's business.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "client/DrawingClient.h"
#include "link/ByteStream.h"
#include "common/Trace.h"
#include "net/ChangeFeed.h"

namespace quillmark {

class ISessionOwner;
class SnapshotCarrier;
class Keymap;


class Telnet final : public DrawingClient, private VT100Events {
 public:
  Telnet();
  ~Telnet() override;

  void Initialize(ProcessTrace* processTrace, const ObjectTrace& objectTrace,
                  std::shared_ptr<ByteStream> stream, ISessionOwner* owner,
                  std::shared_ptr<const quillmark::Keymap> keymap, char passwordMask);
  // Binds the session and stamps its last activity.
  void Terminal(quillmark::Terminal* terminal);
  void Terminate();
  // A live upgrade: what the connection itself holds (the input parser's
  // pending sequence, when it connected), carried either way.
  void Carry(SnapshotCarrier& carry);
  ByteStream* Stream() const { return mobjSocket.get(); }
  // A link that shows the screen model rather than the terminal's bytes (a
  // web terminal): everything drawn goes to `model` too, and a commit sends
  // the model's changes instead of the bytes, which are still traced and
  // tapped as a terminal's.
  void Model(std::unique_ptr<IClient> model) { model_ = std::move(model); }
  // Bytes from elsewhere (the console) taken as if the terminal had typed them.
  void Typed(std::string_view data);
  const std::string& RemoteAddress() const;
  std::chrono::system_clock::time_point ConnectedAt() const { return connectedAt_; }

  quillmark::Terminal* Terminal() const override { return terminal_; }
  uint64_t Serial() const { return serial_; }
  void Commit() override;

 private:
  quillmark::Terminal& Session();
  void mobjSocket_Receive();
  void mobjSocket_Close();
  // A standby hears the key before the session applies it.
  void Feed(ChangeFeed::Key key, int32_t functionKey, std::string_view text);
  void mobjVT100_evtFunctionKey(int32_t FunctionKey) override;
  void mobjVT100_evtKeyPress(std::string_view Character) override;
  void mobjVT100_evtUpKey() override;
  void mobjVT100_evtDownKey() override;
  void mobjVT100_evtLeftKey() override;
  void mobjVT100_evtRightKey() override;
  char SecretMask() override;

  ProcessTrace* processTrace_ = nullptr;
  ObjectTrace trace_;
  ErrorObject error_;
  ISessionOwner* owner_ = nullptr;
  char passwordMask_ = '*';
  quillmark::Terminal* terminal_ = nullptr;
  std::shared_ptr<ByteStream> mobjSocket;
  // Tells this connection's output from a later one's, for a console that watches.
  const uint64_t serial_ = ++serials_;
  static inline uint64_t serials_ = 0;
  std::chrono::system_clock::time_point connectedAt_ = std::chrono::system_clock::now();
};

}  // namespace quillmark
