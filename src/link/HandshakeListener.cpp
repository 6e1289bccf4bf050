/*
 * Takes connections from a pair of listeners and sees each through its handshake. Accept asks a
 * table shared by all such listeners whether the address may start; a refused link goes to
 * TurnAway, an admitted one gets a place in the table and an entry in `handshakes_` until
 * Handshaken hears the result. Success passes the link to LinkUp, failure is counted, traced and
 * mostly charged to the address. Nothing here locks, so all of it has to run on the event loop's
 * thread.
 */
#include "link/HandshakeListener.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <utility>

#include "common/EventLoop.h"
#include "common/Trap.h"

namespace quillmark {

namespace {

using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Every handshake under way, in all and by address, and each address's
// penalty, over both kinds of listener: the event thread and the memory are
// theirs together.
class Strangers {
 public:
  // Addresses remembered at most; beyond, new penalties are not kept (the
  // bounds above still hold).
  static constexpr size_t kMostAddresses = 65536;

  // Never deleted, because the places that Admit gives out call back into it whenever they are
  // dropped.
  static Strangers& Table() {
    static Strangers* table = new Strangers();  // outlives every listener
    return *table;
  }

  // Empty when `address` may start a handshake now; else why not.
  std::string Refusal(const std::string& address, SteadyClock::time_point now, bool& penalised) const {
    penalised = false;
    if (const auto found = addresses_.find(address); found != addresses_.end()) {
      const Address& a = found->second;
      // A penalty below the threshold only adds up. Once enforced, it holds until it has run out
      // completely, not just until it is back under the threshold.
      if (a.enforced && now < a.penaltyEnds) {
        penalised = true;
        // Rounded up, so that 200 ms left reads as 1 s and not 0.
        const auto left = std::chrono::ceil<std::chrono::seconds>(a.penaltyEnds - now).count();
        return "turned away for " + std::to_string(left) +
               " s more: too many of its handshakes failed or were abandoned";
      }
      if (a.underWay >= HandshakeListener::kMaxHandshakesPerAddress)
        return "too many handshakes under way from this address (" +
               std::to_string(HandshakeListener::kMaxHandshakesPerAddress) + ")";
    }
    if (underWay_ >= HandshakeListener::kMaxHandshakes)
      return "too many handshakes under way (" + std::to_string(HandshakeListener::kMaxHandshakes) + ")";
    return "";
  }

  // Its place while its handshake is under way; given back when dropped.
  std::shared_ptr<void> Admit(const std::string& address) {
    // Checks no bound itself: the caller asks Refusal first.
    ++underWay_;
    ++addresses_[address].underWay;
    // The pointer is null, yet shared_ptr still runs its deleter when the last copy goes, which
    // makes it a plain scope guard. The address is captured by value because the guard outlives
    // the call.
    return std::shared_ptr<void>(nullptr, [address](void*) { Table().End(address); });
  }

  // `penaltyEnds` works as a bucket that drains with time: each failure moves it one second
  // further, and the time left until then is the penalty.
  void Penalise(const std::string& address, SteadyClock::time_point now) {
    auto found = addresses_.find(address);
    if (found == addresses_.end()) {
      Sweep(now);
      if (addresses_.size() >= kMostAddresses) return;
      found = addresses_.emplace(address, Address{}).first;
    }
    Address& a = found->second;
    // The old penalty has run out, or the entry is new: count from now, or the added second would
    // land in the past.
    if (a.penaltyEnds < now) {
      a.penaltyEnds = now;
      a.enforced = false;
    }
    a.penaltyEnds = std::min(a.penaltyEnds + HandshakeListener::kPenaltyPerFailure,
                             now + HandshakeListener::kPenaltyMost);
    // Eight failures at one instant reach 8 s. One every half second gains only half a second each
    // time, so it gets there at the fifteenth.
    if (a.penaltyEnds - now >= HandshakeListener::kPenaltyEnforced) a.enforced = true;
  }

 private:
  // Kept while a handshake is under way or a penalty is running; with neither, the entry may be
  // forgotten.
  struct Address {
    size_t underWay = 0;
    SteadyClock::time_point penaltyEnds{};
    bool enforced = false;
  };

  void End(const std::string& address) {
    --underWay_;
    const auto found = addresses_.find(address);
    if (found == addresses_.end()) return;
    --found->second.underWay;
    // An entry whose penalty still runs stays behind for Sweep, otherwise a client could shed its
    // penalty by ending its last handshake.
    if (found->second.underWay == 0 && found->second.penaltyEnds <= SteadyClock::now()) addresses_.erase(found);
  }

  // Forgets the addresses whose penalty has run out, now and then.
  void Sweep(SteadyClock::time_point now) {
    // The walk covers the whole table, so it is skipped for small tables and made at most once a
    // second, even when failures pour in.
    if (addresses_.size() < 1024 || now < nextSweep_) return;
    nextSweep_ = now + 1s;
    for (auto it = addresses_.begin(); it != addresses_.end();)
      it = it->second.underWay == 0 && it->second.penaltyEnds <= now ? addresses_.erase(it) : std::next(it);
  }

  size_t underWay_ = 0;
  std::unordered_map<std::string, Address> addresses_;
  SteadyClock::time_point nextSweep_{};
};

// A link turned away says its goodbye and closes once the peer has closed
// too, or after a short while: closing with the peer's bytes unread would
// reset the connection and lose the goodbye.
class Lingering : public std::enable_shared_from_this<Lingering> {
 public:
  static constexpr size_t kMost = 256;
  static constexpr auto kLinger = 2s;

  static void Close(Socket::Handle handle, const std::string& words) {
    asio::error_code ec;
    // One attempt that neither blocks nor raises SIGPIPE; what does not fit into the send buffer
    // is lost.
    if (!words.empty())
      (void)::send(handle.native_handle(), words.data(), words.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    handle.shutdown(asio::socket_base::shutdown_send, ec);
    // Returning destroys `handle`, which closes it.
    if (Count() >= kMost) return;  // closed at once
    auto lingering = std::make_shared<Lingering>(std::move(handle));
    lingering->timer_.expires_after(kLinger);
    // The timer and the pending read each hold the object. Whichever ends first stops the other,
    // so both let go and the count falls.
    lingering->timer_.async_wait([lingering](const asio::error_code& e) {
      asio::error_code ignored;
      if (!e) lingering->handle_.close(ignored);
    });
    lingering->Discard();
  }

  explicit Lingering(Socket::Handle handle) : handle_(std::move(handle)), timer_(EventLoop()) { ++Count(); }
  ~Lingering() { --Count(); }

 private:
  static size_t& Count() {
    static size_t count = 0;
    return count;
  }
  // One buffer serves all lingering links, since nobody looks at what is read into it.
  static std::array<char, 4096>& Sink() {
    static std::array<char, 4096> sink;
    return sink;
  }
  void Discard() {
    handle_.async_read_some(asio::buffer(Sink()), [self = shared_from_this()](const asio::error_code& ec, size_t) {
      if (!ec) return self->Discard();
      self->timer_.cancel();
      asio::error_code ignored;
      self->handle_.close(ignored);
    });
  }

  Socket::Handle handle_;
  asio::steady_timer timer_;
};

}  // namespace

HandshakeListener::HandshakeListener(const ObjectTrace& trace, Names names, uint64_t& failures,
                                     std::chrono::seconds limit)
    : trace_(trace),
      error_(trace.ErrorObject()),
      names_(names),
      failures_(failures),
      limit_(limit),
      turnedAwayTimer_(EventLoop()) {}

// The derived part is already gone here, so a kind whose links use what it owns has to call
// CloseAll in its own destructor.
HandshakeListener::~HandshakeListener() { CloseAll(); }

void HandshakeListener::Open(const std::string& interfaceAddress, ListenerPair::Options options,
                             std::array<int, 2> handedOver) {
  const std::string listening = "Listening for " + std::string(names_.what) + " terminals on ";
  listeners_.Open(trace_, {listening, listening}, interfaceAddress, options,
                  [this](Socket::Handle handle) {
                    Trap(error_, names_.accept, Code::Own, Pass::Off, [&] { Accept(std::move(handle)); });
                  },
                  handedOver);
}

void HandshakeListener::Accept(Socket::Handle handle) {
  asio::error_code ec;
  const auto endpoint = handle.remote_endpoint(ec);
  // Peers whose address cannot be read share one entry, and with it the bounds and penalty of a
  // single address.
  const std::string address = ec ? std::string() : endpoint.address().to_string();
  bool penalised = false;
  if (std::string why = Strangers::Table().Refusal(address, SteadyClock::now(), penalised); !why.empty())
    return TurnAway(std::move(handle), address, why, penalised);
  std::shared_ptr<void> admitted = Strangers::Table().Admit(address);
  auto link = std::make_shared<LinkPump>(std::move(handle), MakeTransport());
  LinkPump* key = link.get();
  // Stored before the handshake starts, because Handshaken finds the link by this key. The
  // callback carries only the raw pointer, so it does not keep the link alive.
  handshakes_.emplace(key, Handshake{link, std::move(admitted)});
  link->Handshake(limit_, [this, key](const HandshakeResult& result) { Handshaken(key, result); });
}

void HandshakeListener::Handshaken(LinkPump* key, const HandshakeResult& result) {
  const auto found = handshakes_.find(key);
  // Terminate has emptied the map: a link it closed is neither counted nor traced.
  if (found == handshakes_.end()) return;
  // Taken out of the map before LinkUp runs; `done` holds the place in the table until this method
  // returns.
  Handshake done = std::move(found->second);
  handshakes_.erase(found);
  std::shared_ptr<LinkPump> link = std::move(done.link);
  // The link's own step is still running: it goes after it.
  asio::post(EventLoop(), [keep = link] {});
  if (result.Up()) return LinkUp(link);
  ++failures_;
  // What the server closed itself (at shutdown) is nobody's fault.
  if (result.kind != HandshakeResult::Kind::Closed)
    Strangers::Table().Penalise(link->RemoteAddress(), SteadyClock::now());
  trace_.WriteTrace(1, names_.handshake, "Terminal link refused: ", Word(names_.transport), " from ", link->RemoteAddress(),
                    ": ", result.detail);
}

void HandshakeListener::TurnAway(Socket::Handle handle, const std::string& address, const std::string& why,
                                 bool penalised) {
  ++failures_;
  Lingering::Close(std::move(handle), TurnAwayWords(why, penalised));
  latestAddress_ = address;
  latestWhy_ = why;
  ++heldBack_;
  const auto now = SteadyClock::now();
  // Refusals at 0, 0.2 and 0.5 s: the first is traced at once, the second arms the timer for 1.0
  // s, the third is only counted. The line at 1.0 s names the third and reports 1 more link.
  if (!turnedAwayArmed_ && now - lastTurnedAway_ >= 1s) return TraceTurnedAway();
  if (turnedAwayArmed_) return;
  turnedAwayArmed_ = true;
  turnedAwayTimer_.expires_at(lastTurnedAway_ + 1s);
  turnedAwayTimer_.async_wait([this](const asio::error_code& ec) {
    // Cancelled by Terminate, perhaps from the destructor, so no member is touched.
    if (ec) return;
    turnedAwayArmed_ = false;
    TraceTurnedAway();
  });
}

void HandshakeListener::TraceTurnedAway() {
  if (heldBack_ == 0) return;
  // The link that the line names is among those held back.
  const size_t more = heldBack_ - 1;
  heldBack_ = 0;
  lastTurnedAway_ = SteadyClock::now();
  if (more == 0)
    trace_.WriteTrace(1, names_.handshake, "Terminal link refused: ", Word(names_.transport), " from ", latestAddress_, ": ",
                      latestWhy_);
  else
    trace_.WriteTrace(1, names_.handshake, "Terminal link refused: ", Word(names_.transport), " from ", latestAddress_, ": ",
                      latestWhy_, "; ", more, more == 1 ? " more link" : " more links",
                      " turned away since the last line");
}

// The listeners close first so that no new handshake starts, and the refusals still held back are
// traced before the timer's state is lost. A second call finds nothing left to do.
void HandshakeListener::Terminate() {
  listeners_.Close();
  turnedAwayTimer_.cancel();
  turnedAwayArmed_ = false;
  TraceTurnedAway();
  // Moved out before the closing, since a Close that reports its result would have Handshaken
  // erase from the map being walked. With the map empty, Handshaken returns at once.
  auto handshakes = std::move(handshakes_);
  handshakes_.clear();
  for (auto& handshake : handshakes) Ignore([&] { handshake.second.link->Close(); });
}

void HandshakeListener::CloseAll() {
  Terminate();
  // Goes by transport, not by listener, so it also ends links that have left `handshakes_`.
  LinkPump::CloseAll(names_.transport);
}

}  // namespace quillmark
