#pragma once
// One end of the replication link between an active server and its
// standby: TLS 1.3 with an external pre-shared key made from the pair's
// secret, so both ends prove they hold it and nothing crosses in the clear;
// no certificates. Messages are framed (a 4-byte length, then the bytes).
// OpenSSL runs on the non-blocking socket, waited on through the event loop;
// sending only queues, and a queue beyond its bound ends the link rather
// than holding anything up.

#include <openssl/ssl.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/Asio.h"

namespace quillmark {

class ReplicationLink : public std::enable_shared_from_this<ReplicationLink> {
 public:
  // What may wait to be sent before the peer is given up.
  static constexpr size_t kMostQueued = size_t{64} << 20;

  // A context for one side; fails with an Error. `key` is the pre-shared key.
  static std::shared_ptr<SSL_CTX> Context(bool server, const std::string& key);

  ReplicationLink(std::shared_ptr<SSL_CTX> context, bool server, asio::ip::tcp::socket socket);
  ~ReplicationLink();

  std::function<void()> OnReady;                         // the handshake is done
  std::function<void(std::string_view)> OnMessage;       // one whole message
  std::function<void(const std::string& why)> OnClosed;  // once, for any end
  std::function<void()> OnWritten;                       // some of what waited has been sent


  void MostQueued(size_t bytes) { mostQueued_ = bytes; }
  size_t MostQueued() const { return mostQueued_; }
  void Start();
  // Queues one message; beyond the bound the link ends.
  void Send(std::string_view message);
  void Close(const std::string& why);
  bool Ready() const { return ready_; }
  bool Open() const { return !closed_; }
  size_t Queued() const { return outbox_.size() - sent_; }
  const std::string& Peer() const { return peer_; }

 private:
  void Step();
  void Wait(bool write);
  bool Failed(int rc, const char* doing);
  void Deliver();

  std::shared_ptr<SSL_CTX> context_;
  SSL* ssl_ = nullptr;
  asio::ip::tcp::socket socket_;
  std::string peer_;
  bool ready_ = false, closed_ = false, readWait_ = false, writeWait_ = false, stepping_ = false;
  bool flushPosted_ = false;
  std::string outbox_;
  size_t sent_ = 0;
  size_t mostQueued_ = kMostQueued;
  std::string inbox_;
};

}  // namespace quillmark
