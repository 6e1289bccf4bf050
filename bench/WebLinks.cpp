// quillmark-bench-web: web terminals beside telnet ones against one server
// (bench/web runs it):
//
//   idle memory   N sessions of one kind held open; the server's resident
//                 memory before and after, per session
//   closed loop   N terminals of one kind, each typing "12" and Enter as
//                 soon as its form is back; then telnet and web terminals
//                 at the pace a page's limit of 100 key messages a second
//                 allows (10.2 ms after its last at the least);
//                 exchanges per second, the server's CPU time per exchange,
//                 and for the web terminals the bytes sent per exchange
//                 beside the bytes of the whole screen
//
// Usage: quillmark-bench-web QUILLMARK_BINARY [IDLE_N] [LOOP_N] [SECONDS]
// One thread per looping terminal: the clients' own cost shares the
// machine with the server, so the figures are ratios within one run.

#include <openssl/evp.h>
#include <signal.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "remote/BenchServer.h"
#include "remote/LinkClient.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace remote = quillmark::testing;
using namespace std::chrono_literals;

constexpr std::string_view kToken = "bench-range-token-0123456789abcdef";
// The form is back: the cursor home in the item field.
constexpr std::string_view kFormBack = "\"cursor\":{\"row\":1,\"col\":7}";

std::string Sha256Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  std::string out;
  char hex[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", digest[i]);
    out += hex;
  }
  return out;
}

struct Ports {
  int telnet = remote::FreeLoopbackPort(), base = remote::FreeLoopbackPort(), web = remote::FreeLoopbackPort();
};

bool StartServer(const std::string& binary, remote::BenchServer& server, const Ports& p) {
  const std::string devices = server.Folder() + "/web_devices";
  std::ofstream(devices) << "terminal-ids=\"100001-199999\" token-sha256=" << Sha256Hex(kToken) << "\n";
  std::ostringstream settings;
  settings << "TelnetPort = " << p.telnet << "\nBasePort = " << p.base << "\nSessionInactivityTimeout = 0\n"
           << "WebPort = " << p.web << "\nWebDevices = \"" << devices << "\"\n"
           << "Map1 = \"127.1.0.0,127.1.255.255,1,65536,False,16,40,VT220\"\n"
           << "Map2 = \"0.0.0.1,0.0.0.1,100001,199999,False,16,40,VT220\"\n";
  return server.Start(binary, settings.str(), {p.base, p.web});
}

// A page: the token, then the whole screen; blocking reads.
class WebTerminal {
 public:
  WebTerminal(asio::io_context& loop, int port, int i) : ws_(loop) {
    beast::error_code ec;
    auto& socket = ws_.next_layer();
    socket.open(asio::ip::tcp::v4(), ec);
    socket.bind({asio::ip::address_v4(remote::TerminalAddress(i)), 0}, ec);
    socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
    if (ec) return;
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/t/ws", ec);
    if (ec) return;
    ws_.text(true);
    ws_.write(asio::buffer("{\"token\":\"" + std::string(kToken) + "\"}"), ec);
    open_ = !ec && ReadUntil("Qty:");
  }
  bool Open() const { return open_; }
  bool Send(std::string_view keys) {
    beast::error_code ec;
    ws_.write(asio::buffer("{\"keys\":\"" + std::string(keys) + "\"}"), ec);
    return !ec;
  }
  // Reads messages until one holds `marker`; counts what arrived.
  bool ReadUntil(std::string_view marker) {
    for (;;) {
      beast::error_code ec;
      buffer_.consume(buffer_.size());
      const size_t n = ws_.read(buffer_, ec);
      if (ec) return false;
      received += n;
      if (beast::buffers_to_string(buffer_.data()).find(marker) != std::string::npos) return true;
    }
  }
  size_t received = 0;

 private:
  websocket::stream<asio::ip::tcp::socket> ws_;
  beast::flat_buffer buffer_;
  bool open_ = false;
};

std::unique_ptr<remote::LinkClient> Telnet(int port, int i) {
  remote::LinkOptions options;
  options.from = remote::AddressText(remote::TerminalAddress(i));
  options.limit = 20s;
  auto terminal = remote::OpenLink(remote::Transport::Telnet, port, options);
  if (!terminal->Open() || !terminal->ReadPast("Qty:", 20s)) return nullptr;
  return terminal;
}

void IdleMemory(const std::string& binary, int n) {
  for (const bool web : {false, true}) {
    remote::BenchServer server;
    const Ports ports;
    if (!StartServer(binary, server, ports)) return (void)std::fprintf(stderr, "the server did not start\n");
    remote::FormHost host(ports.base);
    std::this_thread::sleep_for(300ms);
    const long before = remote::ResidentKib(server.Pid());
    asio::io_context loop;
    std::vector<std::unique_ptr<WebTerminal>> pages;
    std::vector<std::unique_ptr<remote::LinkClient>> terminals;
    size_t open = 0;
    for (int i = 0; i < n; ++i) {
      if (web) {
        auto page = std::make_unique<WebTerminal>(loop, ports.web, i);
        open += page->Open();
        pages.push_back(std::move(page));
      } else if (auto t = Telnet(ports.telnet, i)) {
        ++open;
        terminals.push_back(std::move(t));
      }
    }
    std::this_thread::sleep_for(1500ms);
    const long after = remote::ResidentKib(server.Pid());
    std::printf("idle memory\t%s\t%zu sessions\t%.1f KiB per session\n", web ? "web" : "telnet", open,
                open ? double(after - before) / double(open) : 0.0);
    std::fflush(stdout);
  }
}

// At most one exchange per 10.2 ms, 10.2 ms after the last began at the
// least (never catching up after a slow answer): no 101 key messages fit
// in any one second as the server reads them.
class Pace {
 public:
  void Wait() {
    std::this_thread::sleep_until(last_ + 10200us);
    last_ = std::chrono::steady_clock::now();
  }

 private:
  std::chrono::steady_clock::time_point last_{};
};

// The closed loops: telnet as fast as it goes, then telnet and web at the
// pace a page may keep, so the server's CPU time per exchange of the two
// kinds is compared at the same load.
void Loop(const std::string& binary, int n, std::chrono::seconds length) {
  double telnetRate = 0;
  enum Kind { Fast, PacedTelnet, Web };
  for (const Kind kind : {Fast, PacedTelnet, Web}) {
    remote::BenchServer server;
    const Ports ports;
    if (!StartServer(binary, server, ports)) return;
    std::atomic<size_t> bytes{0}, whole{0};
    remote::LoopFigures figures;
    {
      remote::FormHost host(ports.base);
      figures = remote::ClosedLoop(server.Pid(), n, 2s, length, [&](int i) -> remote::Exchange {
        if (kind != Web) {
          std::shared_ptr<remote::LinkClient> t = Telnet(ports.telnet, i);
          if (!t) return {};
          auto pace = std::make_shared<Pace>();
          return [t, pace, paced = kind == PacedTelnet](bool) {
            if (paced) pace->Wait();
            return t->Write("12\r") && t->ReadPast("Qty:", 20s);
          };
        }
        auto loop = std::make_shared<asio::io_context>();
        auto page = std::make_shared<WebTerminal>(*loop, ports.web, i);
        if (!page->Open()) return {};
        whole = page->received;
        auto pace = std::make_shared<Pace>();
        return [&bytes, loop, page, pace](bool measuring) {
          pace->Wait();
          const size_t from = page->received;
          if (!page->Send("12\\r") || !page->ReadUntil(kFormBack)) return false;
          if (measuring) bytes += page->received - from;
          return true;
        };
      });
    }
    const double rate = figures.perSecond;
    if (kind == Fast) telnetRate = rate;
    std::printf("closed loop\t%s\t%d terminals\t%.0f exchanges/s\t%.0f%% of telnet\t%.1f us of server CPU per exchange",
                kind == Fast ? "telnet" : kind == PacedTelnet ? "telnet paced" : "web paced", n, rate,
                telnetRate > 0 ? 100 * rate / telnetRate : 0, figures.cpuMicroseconds);
    const double exchanges = rate * double(length.count());
    if (kind == Web && exchanges > 0)
      std::printf("\t%.0f bytes sent per exchange (the whole screen: %zu bytes)", double(bytes) / exchanges,
                  whole.load());
    if (figures.lost) std::printf("\t%d terminals lost", figures.lost);
    std::printf("\n");
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s QUILLMARK_BINARY [IDLE_N] [LOOP_N] [SECONDS]\n", argv[0]);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  const std::string binary = argv[1];
  const int idle = argc > 2 ? std::atoi(argv[2]) : 1000;
  const int loop = argc > 3 ? std::atoi(argv[3]) : 100;
  const int seconds = argc > 4 ? std::atoi(argv[4]) : 5;
  if (idle > 0) IdleMemory(binary, idle);
  if (loop > 0) Loop(binary, loop, std::chrono::seconds(seconds));
  return 0;
}
