#pragma once
// One terminal session: the state kept for one terminal ID between the host
// application and the terminal's connection. It interprets the
// host's command strings and the operator's keys.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "client/OutputTap.h"
#include "common/Trace.h"

namespace quillmark {

class Config;
class IClient;
class SnapshotCarrier;
class IHost;
class Page;
class Pages;
class Fields;
struct Reply;

class Terminal {
 public:
  // What the operator's keys do: an advisory waiting for Enter comes first,
  // then the host's lock, then a HeyYou prompt on the current page.
  enum class KeyMode { Free, HostLocked, AdvisoryShown, HeyYou };

  // Fields of all pages one session may hold. Ids of one digit allow 208
  // pages of 208 fields, tens of megabytes with NoClipping; a real screen
  // set holds a few hundred.
  static constexpr int32_t kMaxFieldsHeld = 2048;

  Terminal();
  ~Terminal();

  // Life of the session.
  void Initialize(ProcessTrace* processTrace, const ObjectTrace& objectTrace, const Config* config,
                  int32_t terminalID);
  void Terminate();
  void Online();
  void Offline();
  void Initialized();
  void HostLock();
  void HostUnlock();

  // How a snapshot names the host link a session answers: by the index
  // the host side's part gives it, -1 for none. Saving asks `index`,
  // restoring `link`.
  struct HostIndex {
    std::function<int64_t(const IHost*)> index;
    std::function<std::shared_ptr<IHost>(int64_t)> link;
  };
  // A live upgrade: the session's whole state (pages, fields, key mode,
  // settings line, the host it answers), carried either way without
  // drawing anything.
  void Carry(SnapshotCarrier& carry, const HostIndex& hosts);

  // A digest of what Save writes but the idle time and the host: two
  // copies of one session that agree have the same.
  uint64_t Digest();

  // Sends what has been drawn and not yet sent.
  void CommitOutput();

  void Client(IClient* client);
  // The link that last sent this session a command; replies go to it.
  void Host(std::shared_ptr<IHost> host);

  // The host's command string, "H" first.
  void ParseHost(std::string_view text);

  // The operator's keys.
  void FunctionKey(int32_t functionKey);
  void KeyPress(std::string_view key);
  void UpKey();
  void DownKey();
  void LeftKey();
  void RightKey();

  int32_t ID() const { return ID_; }
  int32_t Rows() const { return Rows_; }
  int32_t Cols() const { return Cols_; }
  int32_t CurrentPage() const { return CurrentPage_; }
  quillmark::Pages& Pages() { return *Pages_; }
  bool KeyboardLocked() const { return KeyboardLocked_; }
  bool AdvisoryShown() const { return AdvisoryShown_; }
  const std::string& AdvisoryText() const { return AdvisoryText_; }
  const std::string& InitString() const { return InitString_; }
  bool NoClipping() const { return NoClipping_; }
  KeyMode Mode() const;
  // The host link the session answers, nullptr when none.
  const IHost* CurrentHost() const { return host_.get(); }
  // Sees what the session's connections commit, also a later connection's;
  // nullptr (nobody watching): nothing.
  OutputTap* Tap() const { return tap_; }
  void Tap(OutputTap* tap) { tap_ = tap; }
  // Whether the field that has the cursor hides what is typed.
  bool TypingIsSecret();
  // Whether keys in one read could reach a field that hides what is typed:
  // a read may move into such a field before it types.
  bool PageHasSecretField();

  // The bottom row as the lock text and as an advisory show it, and the
  // whole screen as the terminal shows it now (`lockShown` false: as a
  // reconnected terminal shows it, without the lock text). They draw on
  // `out` and change nothing in the session.
  void DrawLock(IClient& out) const;
  void DrawAdvisory(IClient& out) const;
  void DrawScreen(IClient& out, bool lockShown);

  // Steady time: inactivity is elapsed time, whatever the wall clock does.
  std::chrono::steady_clock::time_point LastTouched{};
  // Where its terminal last connected from, kept while it is offline.
  std::string LastAddress;

  // One entry of the command table: the handler of a command letter takes
  // the position of its letter and returns that of the next letter.
  using Handler = size_t (Terminal::*)(size_t p, std::string_view text);

 private:
  friend struct CommandTable;

  void GetSettings();
  // The key mode in the snapshot: the one place that knows how it is held.
  void CarryKeyMode(SnapshotCarrier& carry);
  // The settings line, the current page, the key mode and the last address:
  // what the snapshot and the digest both hold, in one order.
  void CarrySettingsAndModes(SnapshotCarrier& carry);
  void NewPages();
  Error Missing(std::string_view what) const;
  const quillmark::Config& Config() const;
  IClient& Out();
  IHost& HostLink();
  Page& Current();
  // The page the keys and a reconnection meet: the current page, or, while
  // the session has none (after "z"), an empty one: nothing to edit.
  Page& Shown();
  Page& Blank();
  // The current page, nullptr when the session has none of that ID; and the
  // page a key acts on (Shown's rule, for a current page already found).
  Page* FindCurrent() const;
  Page& KeyPage(Page* current);
  KeyMode Mode(const Page* current) const;
  // A function key on the current page, already found.
  void FunctionKey(int32_t functionKey, Page* current);
  // Makes the page current, creating it when the session has none of that ID.
  Page& MakeCurrent(int32_t pageID);
  // Marks every field of the page, so that its next display draws them all.
  static void TouchAll(Page& page);
  void Send(const Reply& reply);
  void SendResponse(const Reply& reply);

  // Page, display and advisory commands.
  size_t CmdAdvisory(size_t p, std::string_view text);
  size_t CmdAdvisoryNoOpen(size_t p, std::string_view text);
  size_t CmdBell(size_t p, std::string_view text);
  size_t CmdDisplay(size_t p, std::string_view text);
  size_t CmdEraseAll(size_t p, std::string_view text);
  size_t CmdSelectPage(size_t p, std::string_view text);
  void DisplayAdvisory();
  // Field definition commands.
  size_t CmdFixedField(size_t p, std::string_view text);
  size_t CmdInitField(size_t p, std::string_view text);
  size_t CmdUpdateField(size_t p, std::string_view text);
  size_t CmdClearField(size_t p, std::string_view text);
  size_t CmdClearAllFields(size_t p, std::string_view text);
  size_t CmdEraseField(size_t p, std::string_view text);
  size_t CmdSetFieldCharact(size_t p, std::string_view text);
  size_t CmdMoveCursor(size_t p, std::string_view text);
  size_t CmdOpen(size_t p, std::string_view text);
  bool ScreenCheck(std::string_view source, int32_t row, int32_t col, int32_t& length);
  bool RoomForField(std::string_view source, Fields& fields, int32_t id);
  // Read, query and device commands.
  size_t CmdReadAll(size_t p, std::string_view text);
  size_t CmdReadField(size_t p, std::string_view text);
  size_t CmdModifiedRead(size_t p, std::string_view text);
  size_t CmdParameterQuery(size_t p, std::string_view text);
  size_t CmdWake(size_t p, std::string_view text);
  size_t CmdHeyYou(size_t p, std::string_view text);
  size_t CmdPrinterPortPass(size_t p, std::string_view text);
  size_t CmdBits(size_t p, std::string_view text);
  size_t CmdInitialize(size_t p, std::string_view text);
  void SendFieldReply(const class Field& field);
  // Accepted and not carried out.
  size_t CmdDate(size_t p, std::string_view text);
  size_t CmdChangeFont(size_t p, std::string_view text);
  size_t CmdPrint(size_t p, std::string_view text);
  size_t CmdInsert(size_t p, std::string_view text);
  size_t CmdMileStone(size_t p, std::string_view text);
  size_t CmdMileStoneAndOpen(size_t p, std::string_view text);
  size_t CmdAckMileStone(size_t p, std::string_view text);
  size_t CmdLocal(size_t p, std::string_view text);
  size_t CmdVisibleMatch(size_t p, std::string_view text);
  size_t CmdHiddenMatch(size_t p, std::string_view text);
  size_t CmdAIAG(size_t p, std::string_view text);
  size_t NotSupported(std::string_view source, size_t next);
  size_t TextCommandNotSupported(std::string_view source, size_t p, std::string_view text,
                                 size_t digitsBefore, size_t after);
  // Arrow keys, one family.
  void ArrowKey(std::string_view source, std::string_view pressed, bool forward);

  int32_t ID_ = 0;
  int32_t Rows_ = 0;
  int32_t Cols_ = 0;
  int32_t CurrentPage_ = 0;
  bool KeyboardLocked_ = true;
  bool AdvisoryShown_ = false;
  bool NoClipping_ = false;
  std::string AdvisoryText_;
  std::string InitString_;
  std::unique_ptr<quillmark::Pages> Pages_;
  std::unique_ptr<Page> blank_;  // made on first need, never given fields
  ProcessTrace* processTrace_ = nullptr;
  ObjectTrace trace_;
  ErrorObject error_;
  const quillmark::Config* config_ = nullptr;
  IClient* client_ = nullptr;
  std::shared_ptr<IHost> host_;
  OutputTap* tap_ = nullptr;
};

}  // namespace quillmark
