// quillmark-bench-web: web terminals beside telnet ones against one server
// (bench/web runs it):
//
//   idle memory   N sessions of one kind held open; the server's resident
//                 memory before and after, per session
//   closed loop   N terminals of one kind, each typing "12" and Enter as
//                 soon as its form is back (a web terminal no sooner than
//                 its limit of 100 key messages a second allows);
//                 exchanges per second, and for the web terminals the bytes
//                 sent per exchange beside the bytes of the whole screen
//
// Usage: quillmark-bench-web QUILLMARK_BINARY [IDLE_N] [LOOP_N] [SECONDS]
// One thread per looping terminal: the clients' own cost shares the
// machine with the server, so the figures are ratios within one run.

#include <openssl/evp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "SecureTerminal.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;

constexpr std::string_view kForm = "Hd0f0005Item:i106C@4f2204Qty:i326C@3";
constexpr std::string_view kToken = "bench-range-token-0123456789abcdef";
// The form is back: the cursor home in the item field.
constexpr std::string_view kFormBack = "\"cursor\":{\"row\":1,\"col\":7}";

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool WaitPort(int port) {
  for (int i = 0; i < 200; ++i) {
    const int fd = bench::Connect(port, INADDR_LOOPBACK);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

long RssKib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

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

// The host: every new session and every reply gets the form.
class Host {
 public:
  explicit Host(int port) : fd_(bench::Connect(port, INADDR_LOOPBACK)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Host() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

 private:
  void Run() {
    std::string buffer, out;
    char chunk[65536];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      buffer.append(chunk, static_cast<size_t>(n));
      size_t end;
      while ((end = buffer.find("\xFF\xEF")) != std::string::npos) {
        const std::string frame = buffer.substr(0, end);
        buffer.erase(0, end + 2);
        size_t digits = 0;
        while (digits < frame.size() && std::isdigit(static_cast<unsigned char>(frame[digits]))) ++digits;
        if (digits == frame.size() || frame.substr(0, digits) == "0") continue;
        const char kind = frame[digits];
        if (kind == 'I' || kind == 'R') out += frame.substr(0, digits) + std::string(kForm) + "\xFF\xEF";
      }
      if (!out.empty()) {
        ::send(fd_, out.data(), out.size(), MSG_NOSIGNAL);
        out.clear();
      }
    }
  }
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Setup {
  std::string dir;
  int telnet = FreePort(), base = FreePort(), web = FreePort();
  pid_t pid = -1;
};

bool StartServer(const std::string& binary, Setup& s) {
  char templ[] = "/tmp/quillmark-web-bench-XXXXXX";
  s.dir = ::mkdtemp(templ);
  std::ofstream(s.dir + "/web_devices") << "terminal-ids=\"100001-199999\" token-sha256=" << Sha256Hex(kToken) << "\n";
  std::ofstream(s.dir + "/settings.toml")
      << "TelnetPort = " << s.telnet << "\nBasePort = " << s.base << "\nSessionInactivityTimeout = 0\n"
      << "WebPort = " << s.web << "\nWebDevices = \"" << s.dir << "/web_devices\"\n"
      << "Map1 = \"127.1.0.0,127.1.255.255,1,65536,False,16,40,VT220\"\n"
      << "Map2 = \"0.0.0.1,0.0.0.1,100001,199999,False,16,40,VT220\"\n";
  s.pid = ::fork();
  if (s.pid == 0) {
    ::setenv("QUILLMARK_SETTINGS", (s.dir + "/settings.toml").c_str(), 1);
    ::setenv("QUILLMARK_TRACE", (s.dir + "/trace.log").c_str(), 1);
    ::setenv("QUILLMARK_TRACE_LEVEL", "1", 1);
    ::setenv("QUILLMARK_INTERFACE_ADDRESS", "127.0.0.1", 1);
    ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return WaitPort(s.base) && WaitPort(s.web);
}

void StopServer(Setup& s) {
  ::kill(s.pid, SIGTERM);
  ::waitpid(s.pid, nullptr, 0);
  std::system(("rm -rf " + s.dir).c_str());
}

uint32_t Address(int i) { return (127u << 24) | (1u << 16) | static_cast<uint32_t>(i + 1); }

// A page: the token, then the whole screen; blocking reads.
class WebTerminal {
 public:
  WebTerminal(asio::io_context& loop, int port, int i) : ws_(loop) {
    beast::error_code ec;
    auto& socket = ws_.next_layer();
    socket.open(asio::ip::tcp::v4(), ec);
    socket.bind({asio::ip::address_v4(Address(i)), 0}, ec);
    socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
    if (ec) return;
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

void IdleMemory(const std::string& binary, int n) {
  for (const bool web : {false, true}) {
    Setup s;
    if (!StartServer(binary, s)) return (void)std::fprintf(stderr, "the server did not start\n");
    {
      Host host(s.base);
      std::this_thread::sleep_for(300ms);
      const long before = RssKib(s.pid);
      asio::io_context loop;
      std::vector<std::unique_ptr<WebTerminal>> pages;
      std::vector<std::unique_ptr<bench::SecureTerminal>> terminals;
      size_t open = 0;
      for (int i = 0; i < n; ++i) {
        if (web) {
          auto page = std::make_unique<WebTerminal>(loop, s.web, i);
          open += page->Open();
          pages.push_back(std::move(page));
        } else {
          auto t = std::make_unique<bench::SecureTerminal>(bench::Transport::Telnet, s.telnet, Address(i), nullptr, "");
          open += t->Open() && t->ReadUntil("Qty:");
          terminals.push_back(std::move(t));
        }
      }
      std::this_thread::sleep_for(1500ms);
      const long after = RssKib(s.pid);
      std::printf("idle memory\t%s\t%zu sessions\t%.1f KiB per session\n", web ? "web" : "telnet", open,
                  open ? double(after - before) / double(open) : 0.0);
      std::fflush(stdout);
    }
    StopServer(s);
  }
}

void Loop(const std::string& binary, int n, std::chrono::seconds length) {
  double telnetRate = 0;
  for (const bool web : {false, true}) {
    Setup s;
    if (!StartServer(binary, s)) return;
    std::atomic<bool> measuring{false}, stop{false};
    std::atomic<long> exchanges{0};
    std::atomic<size_t> bytes{0};
    size_t screenBytes = 0;
    {
      Host host(s.base);
      std::vector<std::thread> threads;
      std::atomic<size_t> whole{0};
      for (int i = 0; i < n; ++i)
        threads.emplace_back([&, i] {
          if (web) {
            asio::io_context loop;
            WebTerminal page(loop, s.web, i);
            if (!page.Open()) return;
            whole = page.received;
            // The page may send at most 100 key messages a second: the
            // loop keeps under it, one exchange per 10.1 ms at most.
            auto next = std::chrono::steady_clock::now();
            while (!stop) {
              std::this_thread::sleep_until(next);
              next += 10100us;
              const size_t from = page.received;
              if (!page.Send("12\\r") || !page.ReadUntil(kFormBack)) return;
              if (measuring) ++exchanges, bytes += page.received - from;
            }
          } else {
            bench::SecureTerminal t(bench::Transport::Telnet, s.telnet, Address(i), nullptr, "");
            if (!t.Open() || !t.ReadUntil("Qty:")) return;
            while (!stop) {
              if (!t.Send("12\r") || !t.ReadUntil("Qty:")) return;
              if (measuring) ++exchanges;
            }
          }
        });
      std::this_thread::sleep_for(2s);
      measuring = true;
      std::this_thread::sleep_for(length);
      measuring = false;
      stop = true;
      for (auto& th : threads) th.join();
      screenBytes = whole;
    }
    StopServer(s);
    const double rate = double(exchanges) / double(length.count());
    if (!web) telnetRate = rate;
    std::printf("closed loop\t%s\t%d terminals\t%.0f exchanges/s\t%.0f%% of telnet", web ? "web" : "telnet", n, rate,
                telnetRate > 0 ? 100 * rate / telnetRate : 0);
    if (web && exchanges > 0)
      std::printf("\t%.0f bytes sent per exchange (the whole screen: %zu bytes)", double(bytes) / double(exchanges),
                  screenBytes);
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
  IdleMemory(binary, idle);
  Loop(binary, loop, std::chrono::seconds(seconds));
  return 0;
}
