/*
 * Turns the bytes received on a link into session work and sends the replies back over the same
 * link. Blocks pass through frames_ to ProcessPacket, ParseBuffer splits off the leading terminal
 * number, and number 0 goes to BaseCommand while other numbers go to TerminalCommand. Replies
 * leave through SendResponse, which also takes the link out of Base when a send fails. Initialize,
 * or Resume for a link taken over, must run first, because it sets the trace, error object, base_
 * and socket that the other methods use; Terminate clears base_ again.
 */
#include "net/Host.h"

#include "common/Metrics.h"
#include "common/Snapshot.h"
#include "common/SnapshotCarrier.h"
#include "common/TraceWords.h"
#include "common/Trap.h"
#include "config/Config.h"
#include "net/Base.h"
#include "net/ChangeFeed.h"
#include "net/Terminals.h"
#include "terminal/Terminal.h"

namespace quillmark {

namespace tw = trace_words;

std::string Host::Initialize(ProcessTrace* processTrace, const ObjectTrace& objectTrace,
                             Socket::Handle socketHandle, Base* base) {
  processTrace_ = processTrace;
  trace_ = objectTrace.CreateChild("Host");
  error_ = trace_.ErrorObject();
  return Trap(error_, "Initialize", Code::Own, Pass::On, [&] {
    trace_.WriteTrace(1, "Initialize", "Initalizing Host Session ...");
    base_ = base;
    mobjSocket = std::make_unique<Socket>();
    mobjSocket->SetHandle(std::move(socketHandle));
    // The socket belongs to this object and holds the handlers, so a shared_ptr in them would form
    // a cycle that keeps the host alive. The weak pointer works only if a shared_ptr already owns
    // this host; otherwise lock() fails and the events are dropped.
    std::weak_ptr<Host> self = weak_from_this();
    mobjSocket->OnReceive = [self] {
      if (auto host = self.lock()) host->mobjSocket_Receive();
    };
    mobjSocket->OnClose = [self] {
      if (auto host = self.lock()) host->mobjSocket_Close();
    };
    // RemoveHost and the error texts use this kept copy, so they need not ask a socket that may be
    // gone.
    remoteAddress_ = mobjSocket->RemoteAddress();
    return remoteAddress_;
  });
}

void Host::mobjSocket_Receive() {
  auto keepAlive = shared_from_this();  // a command may remove this link from its table
  Trap(error_, tw::kReceive, Code::Own, Pass::Off, [&] {
    std::string_view block = mobjSocket->Read();
    Counters().bytesFromHosts += block.size();
    trace_.WriteTrace(3, tw::kReceive, "Length: ", block.size(), " [", LogData{block}, "]");
    // One block can complete several frames or none. ProcessPacket runs inside Feed for each
    // completed one, so their commands are handled before a dropped tail is traced.
    const size_t dropped = frames_.Feed(block, [&](std::string_view packet) { ProcessPacket(packet); });
    if (dropped > 0)
      trace_.WriteTrace(1, tw::kReceive, "Unterminated data of ", dropped,
                        " bytes is being discarded (more than ", HostFrames::kMaxTail,
                        " bytes without a frame end)");
  });
}

void Host::ProcessPacket(std::string_view packet) {
  trace_.WriteTrace(3, tw::kReceive, tw::kPacket, LogData{packet});
  if (packet.empty()) return;
  int32_t terminalNumber = 0;
  std::string_view command;
  if (!ParseBuffer(packet, terminalNumber, command)) return;
  if (terminalNumber == 0)
    BaseCommand(command);
  else
    TerminalCommand(terminalNumber, command);
}

// For "12HABC" the results are 12 and "HABC"; "007A" gives terminal 7. `command` is a view into
// `packet` and must not be kept past the frame. A true result means that the command has at least
// one character, which lets BaseCommand and TerminalCommand read command[0] untested.
bool Host::ParseBuffer(std::string_view packet, int32_t& terminalNumber, std::string_view& command) {
  return Trap(error_, "ParseBuffer", Code::Own, Pass::Off, [&] {
    size_t p = 0;
    while (p < packet.size() && packet[p] >= '0' && packet[p] <= '9') ++p;
    // Digits alone carry no command; such a packet is skipped without an error.
    if (p == packet.size()) return false;
    if (p == 0)
      throw Error::TypeMismatch("the packet \"" + std::string(packet.substr(0, 20)) +
                                (packet.size() > 20 ? "..." : "") + "\" has no terminal number");
    int64_t value = 0;
    for (size_t i = 0; i < p; ++i) {
      value = value * 10 + (packet[i] - '0');
      // Testing after each digit keeps value within 32 bits before the next multiplication, so the
      // 64-bit sum cannot overflow however many digits arrive: 2147483647 passes, 2147483648
      // throws.
      if (value > INT32_MAX)
        throw Error::Overflow("the terminal number " + std::string(packet.substr(0, std::min<size_t>(p, 20))) +
                              (p > 20 ? "..." : "") + " does not fit in 32 bits");
    }
    terminalNumber = static_cast<int32_t>(value);
    command = packet.substr(p);
    return true;
  });
}

// Replies carry terminal number 0 as well, so "0E" is answered with "0P" and "0*" with "0Z0*",
// each followed by the frame end. A letter without a case gets no reply.
void Host::BaseCommand(std::string_view command) {
  Trap(error_, "BaseCommand", Code::Own, Pass::Off, [&] {
    switch (command[0]) {
      case 'E':
        trace_.WriteTrace(1, "BaseCommand", "Enable Received, Ready Sent");
        SendResponse(0, "P");
        break;
      case 'S':
        trace_.WriteTrace(1, "BaseCommand", "Start Polling Received, Started Polling Sent");
        SendResponse(0, "S");
        break;
      case '*':
        trace_.WriteTrace(3, "BaseCommand", "Ping Received, Sent OK");
        SendResponse(0, "Z0*");
        break;
      case 'T':
        trace_.WriteTrace(1, "BaseCommand", "Time Received");
        SetHostUp();
        break;
      default:
        break;
    }
  });
}

void Host::SetHostUp() {
  Trap(error_, "SetHostUp", Code::Own, Pass::Off, [&] {
    trace_.WriteTrace(1, "SetHostUp", "Terminals will be initialized...");
    Terminals& terminals = base_->Terminals();
    // Without sessions the loop below would send nothing, so the host gets the same answer as to a
    // ping. With sessions 3 and 7 it gets "3I" and "7I" instead.
    if (terminals.Count() == 0) {
      SendResponse(0, "Z0*");
      return;
    }
    terminals.ForEach([&](Terminal& session) { SendResponse(session.ID(), "I"); });
  });
}

void Host::TerminalCommand(int32_t terminalNumber, std::string_view command) {
  Trap(error_, tw::kTerminalCommand, Code::Own, Pass::Off, [&] {
    Terminal& session = base_->Terminals().Item(terminalNumber);
    // The session is handed this link on each command, before the letter is looked at, so the
    // replies made below already have it.
    session.Host(shared_from_this());
    // The feed hears of the command before the session changes, and also when its letter is
    // neither A nor H.
    if (ChangeFeed* feed = ChangeFeed::Attached()) feed->HostCommand(terminalNumber, RemoteAddress(), command);
    if (command[0] == 'A') {
      trace_.WriteTrace(1, tw::kTerminalCommand, "Terminal Aborted");
      session.Initialized();
      // The fresh screen is shown now, not with whatever is drawn next.
      session.CommitOutput();
      SendResponse(terminalNumber, "I");
    } else if (command[0] == 'H') {
      trace_.WriteTrace(2, tw::kTerminalCommand, "Host Request");
      // The session knows its link as IHost: the same address on both sides.
      Counters().CommandArrived(static_cast<const IHost*>(this), terminalNumber);
      session.ParseHost(command);
    }
  });
}

void Host::SendResponse(int32_t lTerminalID, std::string_view sData, std::string_view traceData) {
  Trap(error_, tw::kSendResponse, Code::Own, Pass::On, [&] {
    try {
      trace_.WriteTrace(3, tw::kSendResponse, tw::kLength, sData.size(), tw::kData,
                        LogData{traceData.empty() ? sData : traceData}, "]");
      // One buffer serves all Host objects and keeps its capacity between calls, so two threads
      // must not send at the same time. Terminal 12 with "I" becomes "12I" and the two terminator
      // bytes.
      static std::string frame;
      frame.clear();
      ObjectTrace::Append(frame, lTerminalID);
      frame.append(sData).append(HostFrames::kTerminator);
      if (!mobjSocket)
        throw Error(ErrorNumber::Socket, "the link to host " + remoteAddress_ + " is closed: no reply to terminal " +
                                             std::to_string(lTerminalID) + " can be sent");
      mobjSocket->Send(frame);
      Counters().bytesToHosts += frame.size();
    } catch (...) {
      // A failed send ends the link: it leaves the table and its socket is closed. Each step has
      // its own Ignore, so a failure in one neither skips the other nor replaces the error that is
      // rethrown below.
      Ignore([&] {
        if (base_) base_->RemoveHost(remoteAddress_, this);
      });
      Ignore([&] {
        if (mobjSocket && mobjSocket->State() == Socket::State::Connected) mobjSocket->Close();
      });
      throw;
    }
  });
}

void Host::TerminalInitialized(int32_t lTerminalID) {
  Trap(error_, "TerminalInitialized", Code::Own, Pass::On, [&] {
    trace_.WriteTrace(1, "TerminalInitialized", "Terminal Initialize");
    SendResponse(lTerminalID, "I");
  });
}

void Host::TerminalAbort(int32_t lTerminalID) {
  Trap(error_, "TerminalAbort", Code::Own, Pass::On, [&] {
    trace_.WriteTrace(1, "TerminalAbort", "Terminal Abort");
    SendResponse(lTerminalID, "A");
  });
}

void Host::TerminalRestart(int32_t lTerminalID) {
  Trap(error_, "TerminalRestart", Code::Own, Pass::On, [&] {
    // The configured text is the whole message after the terminal number. base_ is used untested
    // here, so this must not be called after Terminate.
    const std::string& message = base_->Config().RestartTerminalMsg;
    trace_.WriteTrace(1, "TerminalRestart", "Terminal Restart: ", message);
    SendResponse(lTerminalID, message);
  });
}

void Host::mobjSocket_Close() {
  // RemoveHost may drop the table's reference; this one keeps the object alive until the handler
  // returns.
  auto keepAlive = shared_from_this();
  Ignore([&] { trace_.WriteTrace(1, "mobjSocket_Close", "Socket closed"); });
  Ignore([&] {
    if (mobjSocket) mobjSocket->Close();
  });
  Ignore([&] {
    if (base_) base_->RemoveHost(remoteAddress_, this);
  });
}

void Host::Terminate() {
  Ignore([&] { trace_.WriteTrace(1, "Terminate", "Terminating Host Session ..."); });
  Ignore([&] {
    if (mobjSocket) mobjSocket->Close();
  });
  // From here on a late close event or a failed send no longer tries to remove the host from the
  // table.
  base_ = nullptr;
}

bool Host::CanHandOver() const { return mobjSocket && mobjSocket->HandOver().has_value(); }

// One routine both writes and reads, so the two directions share one field order. When saving,
// CanHandOver must have been true, since the optional is dereferenced untested.
void Host::Carry(SnapshotCarrier& carry) {
  StreamHandOver link = carry.Saving() ? *mobjSocket->HandOver() : StreamHandOver{};
  carry.Descriptor(link.descriptor);
  carry(link.unsent);
  if (carry.Restoring()) {
    mobjSocket = std::make_unique<Socket>();
    mobjSocket->Adopt(link.descriptor, link.unsent);
    std::weak_ptr<Host> self = weak_from_this();
    mobjSocket->OnReceive = [self] {
      if (auto host = self.lock()) host->mobjSocket_Receive();
    };
    mobjSocket->OnClose = [self] {
      if (auto host = self.lock()) host->mobjSocket_Close();
    };
  }
  carry(remoteAddress_);
  std::string tail = frames_.Tail();
  carry(tail);
  if (carry.Restoring()) frames_.Resume(std::move(tail));
  carry.Time(connectedAt_);
}

void Host::Resume(ProcessTrace* processTrace, const ObjectTrace& objectTrace, SnapshotReader& in, Base* base) {
  processTrace_ = processTrace;
  trace_ = objectTrace.CreateChild("Host");
  error_ = trace_.ErrorObject();
  base_ = base;
  SnapshotCarrier carry(in);
  Carry(carry);
}

}  // namespace quillmark
