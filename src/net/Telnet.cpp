/*
 * Joins one terminal's byte stream to its VT100 and its Terminal session. Received bytes go
 * through Typed into the VT100, whose key events come back to the mobjVT100_evt methods and on to
 * the session; what is drawn in answer gathers in the output buffer until Commit sends it.
 * Initialize must come first, then Terminal to attach the session. When the stream closes, the
 * owner is asked to remove the session, while Terminate cuts all ties without telling the owner.
 */
#include "net/Telnet.h"

#include <chrono>

#include "client/Keymap.h"
#include "client/VT100.h"
#include "common/EventLoop.h"
#include "common/Metrics.h"
#include "common/SnapshotCarrier.h"
#include "common/TraceWords.h"
#include "common/Trap.h"
#include "net/ChangeFeed.h"
#include "net/ISessionOwner.h"
#include "terminal/Terminal.h"

namespace quillmark {

namespace tw = trace_words;

Telnet::Telnet() = default;

Telnet::~Telnet() {
  // An exception leaving a destructor would end the process. After Terminate there is no stream
  // left to close.
  Ignore([&] {
    if (mobjSocket) mobjSocket->Close();
  });
}

// Throws before Terminal has attached a session and after Terminate, so callers need no null check
// of their own.
quillmark::Terminal& Telnet::Session() {
  if (!terminal_) throw Error::AbsentObject("the connection has no terminal session");
  return *terminal_;
}

void Telnet::Initialize(ProcessTrace* processTrace, const ObjectTrace& objectTrace,
                        std::shared_ptr<ByteStream> stream, ISessionOwner* owner,
                        std::shared_ptr<const quillmark::Keymap> keymap, char passwordMask) {
  objectTrace.WriteTrace(1, "Initialize", "Initalizing Telnet Session ...");
  processTrace_ = processTrace;
  // Made before the Trap, which reports through the error object taken from this trace.
  trace_ = objectTrace.CreateChild("Telnet");
  error_ = trace_.ErrorObject();
  Trap(error_, "Initialize", Code::Own, Pass::On, [&] {
    owner_ = owner;
    passwordMask_ = passwordMask;
    mobjSocket = std::move(stream);
    // Both handlers capture `this`, so the object must stay at one address; Sessions holds it by
    // unique_ptr.
    mobjSocket->OnReceive = [this] { mobjSocket_Receive(); };
    mobjSocket->OnClose = [this] { mobjSocket_Close(); };
    mobjVT100 = std::make_unique<VT100>();
    mobjVT100->Initialize(processTrace_, trace_, keymap, this);
    // Moved only now, after the VT100 has been given its share.
    keymap_ = std::move(keymap);
  });
}

void Telnet::Terminal(quillmark::Terminal* terminal) {
  terminal_ = terminal;
  // A new connection starts the idle time afresh. A restore after a live upgrade saves the old
  // time and puts it back after this call. The pointer must not be null; Terminate is what
  // detaches.
  terminal_->LastTouched = std::chrono::steady_clock::now();
}

void Telnet::mobjSocket_Receive() {
  Typed(mobjSocket->Read());
}

const std::string& Telnet::RemoteAddress() const {
  // Static, so the returned reference stays valid when there is no stream.
  static const std::string none;
  return mobjSocket ? mobjSocket->RemoteAddress() : none;
}

void Telnet::Typed(std::string_view data) {
  Trap(error_, tw::kReceive, Code::Own, Pass::Off, [&] {
    // Comes first because it throws without a session; the uses of terminal_ below rely on that.
    Session().LastTouched = std::chrono::steady_clock::now();
    if (trace_.Enabled(3)) {
      // Connections share one channel: the line says whose data follows.
      trace_.WriteTrace(3, tw::kReceive, tw::kTerminalID, terminal_->ID());
      // One secret field on the page masks all the input, whichever field it is for. The length
      // stays true: eight bytes are logged as eight masks.
      if (terminal_->PageHasSecretField()) {
        const std::string masked(data.size(), passwordMask_);
        trace_.WriteTrace(3, tw::kReceive, tw::kLength, data.size(), tw::kData, masked, "]");
      } else {
        trace_.WriteTrace(3, tw::kReceive, tw::kLength, data.size(), tw::kData, LogData{data}, "]");
      }
    }
    // Drops anything left over, so that Commit sends only what this input draws.
    Out().ClearOutputBuffer();
    Out().InputBuffer(data);
    Commit();
  });
}

void Telnet::Commit() {
  Trap(error_, tw::kCommit, Code::Own, Pass::On, [&] {
    try {
      VT100& out = Out();
      const std::string& buffer = out.OutputBuffer();
      trace_.WriteTrace(3, tw::kCommit, tw::kLength, buffer.size(), tw::kData, LogData{buffer}, "]");
      // With a model attached, sending is left to it, and the byte counter here is not raised.
      if (model_) {
        model_->Commit();
      } else {
        if (!buffer.empty()) mobjSocket->Send(buffer);
        Counters().bytesToTerminals += buffer.size();
      }
      // `buffer` refers to the VT100's own storage, so the tap must see it before it is cleared.
      if (terminal_ && terminal_->Tap()) terminal_->Tap()->Committed(serial_, buffer);
      out.ClearOutputBuffer();
    } catch (...) {
      // Ends the session once the code that drew has returned.
      Ignore([&] {
        // Removing the session at once could destroy this object while its own method is still
        // running. A failure here is ignored so that the first error is the one rethrown.
        if (owner_ && terminal_) owner_->RemoveSessionLater(terminal_->ID(), this);
      });
      throw;
    }
  });
}

void Telnet::mobjSocket_Close() {
  Ignore([&] {
    // Nothing may follow this call, as it can destroy the connection.
    if (owner_ && terminal_) owner_->RemoveSession(terminal_->ID());
  });
}

void Telnet::Terminate() {
  trace_.WriteTrace(1, "Terminate", "Terminating Telnet Session ...");
  // Cleared before the stream is closed, so a close event raised by that finds no owner and
  // removes nothing.
  owner_ = nullptr;
  terminal_ = nullptr;
  // Not destroyed on the spot, since a call from the VT100 or the model may still be on the stack.
  ReleaseLater(std::move(mobjVT100));
  ReleaseLater(std::move(model_));
  if (mobjSocket) mobjSocket->Close();
  mobjSocket.reset();
}

void Telnet::Feed(ChangeFeed::Key key, int32_t functionKey, std::string_view text) {
  // Does nothing unless a feed is attached and the connection has a session. The key handlers call
  // it before the session acts, so the feed has the key ahead of its effects.
  if (ChangeFeed* feed = ChangeFeed::Attached(); feed && terminal_) feed->TerminalKey(terminal_->ID(), key, functionKey, text);
}

void Telnet::mobjVT100_evtFunctionKey(int32_t FunctionKey) {
  Trap(error_, "mobjVT100_evtFunctionKey", Code::Own, Pass::Off, [&] {
    Feed(ChangeFeed::Key::Function, FunctionKey, {});
    Session().FunctionKey(FunctionKey);
  });
}

void Telnet::mobjVT100_evtKeyPress(std::string_view Character) {
  Trap(error_, "mobjVT100_evtKeyPress", Code::Own, Pass::Off, [&] {
    Feed(ChangeFeed::Key::Press, 0, Character);
    Session().KeyPress(Character);
  });
}

void Telnet::mobjVT100_evtUpKey() {
  Trap(error_, "mobjVT100_evtUpKey", Code::Own, Pass::Off, [&] {
    // Arrow keys have no number or text, so the feed gets 0 and an empty view.
    Feed(ChangeFeed::Key::Up, 0, {});
    Session().UpKey();
  });
}

void Telnet::mobjVT100_evtDownKey() {
  Trap(error_, "mobjVT100_evtDownKey", Code::Own, Pass::Off, [&] {
    Feed(ChangeFeed::Key::Down, 0, {});
    Session().DownKey();
  });
}

void Telnet::mobjVT100_evtLeftKey() {
  Trap(error_, "mobjVT100_evtLeftKey", Code::Own, Pass::Off, [&] {
    Feed(ChangeFeed::Key::Left, 0, {});
    Session().LeftKey();
  });
}

void Telnet::mobjVT100_evtRightKey() {
  Trap(error_, "mobjVT100_evtRightKey", Code::Own, Pass::Off, [&] {
    Feed(ChangeFeed::Key::Right, 0, {});
    Session().RightKey();
  });
}

char Telnet::SecretMask() {
  // A zero character means the typing is not secret. This asks about the current typing, where the
  // trace in Typed asks about the whole page.
  return terminal_ && terminal_->TypingIsSecret() ? passwordMask_ : '\0';
}

// Serves both saving and restoring, so the order of the fields is the snapshot's format. If half
// an arrow key's sequence has arrived, it is carried over and the rest completes it in the new
// process. Restoring needs the VT100, so Initialize must run first.
void Telnet::Carry(SnapshotCarrier& carry) {
  std::string pending = mobjVT100 ? mobjVT100->PendingSequence() : std::string();
  carry(pending);
  carry.Time(connectedAt_);
  if (carry.Restoring()) Out().ResumePending(pending);
}

}  // namespace quillmark
