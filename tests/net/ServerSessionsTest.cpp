// A session that cannot be started leaves nothing behind: its connection is
// closed with "SYSTEM ERROR" and its ID is free for the next connection.

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include "common/Asio.h"
#include <fstream>

#include "common/EventLoop.h"
#include "common/Settings.h"
#include "common/Trace.h"
#include "link/Socket.h"
#include "net/Server.h"
#include "net/Sessions.h"
#include "support/TempDir.h"

namespace quillmark {
namespace {

// What the terminal end reads until the server closes it (or 2 s pass).
std::string ReadToEnd(asio::ip::tcp::socket& peer) {
  std::string received;
  pollfd fd{peer.native_handle(), POLLIN, 0};
  for (int turns = 0; turns < 200; ++turns) {
    EventLoop().restart();
    EventLoop().poll();
    if (::poll(&fd, 1, 10) <= 0) continue;
    char buffer[256];
    asio::error_code ec;
    const size_t n = peer.read_some(asio::buffer(buffer), ec);
    if (ec || n == 0) break;
    received.append(buffer, n);
  }
  return received;
}

TEST(ServerSessions, AStartThatFailsReleasesItsIDAndClosesTheConnection) {
  testing::TempDir dir;
  const std::string path = dir.Write("settings.toml", "Map1 = \"127.0.0.1,127.0.0.1,5,5,False,16,40,VT220\"\n");
  auto sink = std::make_shared<MemoryTraceSink>();
  ProcessTrace trace;
  trace.AddSink(sink);
  SettingsStore store{path};
  Server server{store};
  server.Initialize(&trace);
  // Never listening, the server has no host side: building the session fails
  // once its connection is in the table.
  asio::ip::tcp::acceptor acceptor(EventLoop(), {asio::ip::make_address("127.0.0.1"), 0});
  for (int attempt = 0; attempt < 2; ++attempt) {
    asio::ip::tcp::socket peer(EventLoop());
    peer.connect(acceptor.local_endpoint());
    auto link = std::make_shared<Socket>();
    link->SetHandle(acceptor.accept());
    server.Sessions().NewLink(std::move(link), {"telnet", "", 0, 0});
    EXPECT_EQ(ReadToEnd(peer), "SYSTEM ERROR\r\n") << attempt;
  }
  // Had the first start kept ID 5, the second would have taken it over.
  EXPECT_EQ(sink->Count("NewSession", "TerminalID 5 has been allocated."), 2);
  EXPECT_EQ(sink->Count("RemoveSession", ""), 0);
  server.Terminate();
}

}  // namespace
}  // namespace quillmark
