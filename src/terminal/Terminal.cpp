/*
 * Keeps one session's links, settings and key mode, and draws its screen from them. Initialize has
 * to come before drawing or carrying, since it sets the config, ID and pages that the rest reads;
 * after Terminate, the accessors for config, client and host throw. Output goes to the client set
 * last, which is the OfflineClient once the connection goes, and replies go to the host link set
 * last. Mode ranks the lock, advisory and HeyYou states, and DrawScreen uses that rank to choose
 * what covers the bottom row and where the cursor ends.
 */
#include "terminal/Terminal.h"

#include <algorithm>

#include "client/IClient.h"
#include "client/IHost.h"
#include "client/OfflineClient.h"
#include "common/Metrics.h"
#include "common/SnapshotCarrier.h"
#include "common/TraceWords.h"
#include "common/Trap.h"
#include "common/modGlobal.h"
#include "config/Config.h"
#include "screen/Pages.h"

namespace quillmark {

namespace tw = trace_words;

Terminal::Terminal() = default;
Terminal::~Terminal() = default;

Error Terminal::Missing(std::string_view what) const {
  return Error::AbsentObject("terminal " + std::to_string(ID_) + " has no " + std::string(what));
}

const quillmark::Config& Terminal::Config() const {
  if (!config_) throw Missing("settings: the session has ended");
  return *config_;
}

IClient& Terminal::Out() {
  if (!client_) throw Missing("connection to draw on");
  return *client_;
}

IHost& Terminal::HostLink() {
  if (!host_) throw Missing("host link: no host has sent it a command");
  return *host_;
}

Page& Terminal::Current() {
  if (!Pages_) throw Missing("pages: the session has ended");
  return Pages_->Item(CurrentPage_);
}

Page& Terminal::Shown() { return KeyPage(FindCurrent()); }

// While the session has no current page (after "z"), keys and a
// reconnection meet an empty page: nothing to edit.
Page& Terminal::Blank() {
  if (!blank_) {
    blank_ = std::make_unique<Page>();
    blank_->Initialize(processTrace_, trace_, CurrentPage_, config_, Rows_, Cols_);
  }
  // The page is made once and kept, but the client may have changed since the last call, so it is
  // set each time.
  blank_->Client(client_);
  return *blank_;
}

Page& Terminal::MakeCurrent(int32_t pageID) {
  // Creation comes first, so a failing Add leaves CurrentPage_ on the old page.
  if (!Pages_->Exists(pageID)) Pages_->Add(pageID);
  CurrentPage_ = pageID;
  return Pages_->Item(pageID);
}

void Terminal::TouchAll(Page& page) {
  page.Fields().ForEach([](Field& field) { field.Touched(true); });
}

bool Terminal::TypingIsSecret() {
  Page* page = FindCurrent();
  // A HeyYou prompt takes the typing instead of a field, and a negative CurrentField means the
  // cursor is on no field; neither counts as secret.
  if (!page || page->HeyYouActive() || page->CurrentField() < 0) return false;
  Field* field = page->Fields().Find(page->CurrentField());
  return field && field->IsPassword();
}

bool Terminal::PageHasSecretField() {
  Page* page = FindCurrent();
  if (!page) return false;
  bool secret = false;
  page->Fields().ForEach([&](Field& field) {
    secret = secret || (field.IsPassword() && field.IsEntryField());
  });
  return secret;
}

Page* Terminal::FindCurrent() const { return Pages_ ? Pages_->Find(CurrentPage_) : nullptr; }

Page& Terminal::KeyPage(Page* current) { return current ? *current : Blank(); }

Terminal::KeyMode Terminal::Mode() const { return Mode(FindCurrent()); }

Terminal::KeyMode Terminal::Mode(const Page* current) const {
  // The flags may be set together: with an advisory over a locked keyboard the result is
  // AdvisoryShown, and the lock comes through once AdvisoryShown_ clears.
  if (AdvisoryShown_) return KeyMode::AdvisoryShown;
  if (KeyboardLocked_) return KeyMode::HostLocked;
  if (current && current->HeyYouActive()) return KeyMode::HeyYou;
  return KeyMode::Free;
}

void Terminal::NewPages() {
  // A failure while ending the old pages is ignored, so the session still gets a new set. That set
  // starts empty and CurrentPage_ keeps its number: callers add page 0, restore the saved pages,
  // or leave the session without a current page.
  if (Pages_) Ignore([&] { Pages_->Terminate(); });
  Pages_ = std::make_unique<quillmark::Pages>();
  Pages_->Initialize(processTrace_, trace_, &Config(), ID_);
  Pages_->Client(client_);
  Pages_->Host(host_.get());
}

void Terminal::Initialize(ProcessTrace* processTrace, const ObjectTrace& objectTrace,
                          const quillmark::Config* config, int32_t terminalID) {
  // Written to the caller's trace, because trace_ is only set up below.
  objectTrace.WriteTrace(1, "Initialize", "Terminal ", terminalID, " being initialized ...");
  processTrace_ = processTrace;
  trace_ = objectTrace.CreateChild("Terminal");
  error_ = trace_.ErrorObject();
  Trap(error_, "Initialize", Code::k100, Pass::On, [&] {
    // config_ and ID_ must be set before NewPages and GetSettings, which read both.
    config_ = config;
    NoClipping_ = Config().TerminalNoClipping(terminalID);
    ID_ = terminalID;
    NewPages();
    Pages_->Add(0);
    CurrentPage_ = 0;
    KeyboardLocked_ = true;
    AdvisoryShown_ = false;
    GetSettings();
  });
}

void Terminal::GetSettings() {
  Trap(error_, tw::kGetSettings, Code::k100, Pass::On, [&] {
    const quillmark::Config& config = Config();
    Rows_ = config.TerminalRows(ID_);
    Cols_ = config.TerminalCols(ID_);
    InitString_ = config.TerminalInitString(ID_);
    trace_.WriteTrace(1, tw::kGetSettings, tw::kRows, Rows_, tw::kCols, Cols_, tw::kInit, InitString_, "]");
  });
}

void Terminal::Client(IClient* client) {
  client_ = client;
  if (Pages_) Pages_->Client(client);
}

void Terminal::Host(std::shared_ptr<IHost> host) {
  if (host == host_) return;  // set before every host command
  host_ = std::move(host);
  if (Pages_) Pages_->Host(host_.get());
}

void Terminal::Initialized() {
  Trap(error_, "Initialized", Code::k100, Pass::On, [&] {
    trace_.WriteTrace(1, "Initialized", "Terminal ", ID_, " is being initialized.");
    NewPages();
    Pages_->Add(0);
    CurrentPage_ = 0;
    AdvisoryShown_ = false;
    GetSettings();
    if (!InitString_.empty()) {
      trace_.WriteTrace(2, "Initialized", "Terminal ", ID_, " sending initialization string [",
                        Escaped{InitString_}, "].");
      Out().Text(InitString_);
    }
    Out().RenderNormal();
    Out().EraseScreen();
    Out().Bell();
    // Locking comes last: drawn any earlier, the lock text would be wiped by EraseScreen.
    HostLock();
  });
}

void Terminal::Online() {
  Trap(error_, "Online", Code::k100, Pass::On, [&] {
    trace_.WriteTrace(1, "Online", "Terminal ", ID_, " is going online.");
    AdvisoryShown_ = false;
    Out().RenderNormal();
    Out().EraseScreen();
    Out().Bell();
    Page& page = Shown();
    // The screen has just been erased, so unchanged fields have to be drawn again too.
    TouchAll(page);
    page.Display(false);
  });
}

void Terminal::Offline() {
  Trap(error_, "Offline", Code::k100, Pass::On, [&] {
    trace_.WriteTrace(1, "Offline", "Terminal ", ID_, " is going offline.");
    // The connection is going away: what would be drawn now goes nowhere.
    Client(&OfflineClient::Instance());
  });
}

void Terminal::Terminate() {
  Trap(error_, "Terminate", Code::k100, Pass::On, [&] {
    trace_.WriteTrace(1, "Terminate", "Terminal ", ID_, " is being Terminated ...");
    if (Pages_) Pages_->Terminate();
    if (blank_) blank_->Terminate();
    config_ = nullptr;
    client_ = nullptr;
    host_.reset();
  });
}

void Terminal::HostLock() {
  Trap(error_, "HostLock", Code::k100, Pass::On, [&] {
    trace_.WriteTrace(3, "HostLock", "Locking Keyboard");
    DrawLock(Out());
    // Set after drawing, so a throw from Out() or the drawing leaves the key mode as it was.
    KeyboardLocked_ = true;
  });
}

void Terminal::DrawLock(IClient& out) const {
  out.RenderNormal();
  out.CursorAddress(Rows_, 1);
  out.EraseCurrentLine();
  out.Text(Config().LockH);
  out.CursorAddress(Rows_, 1);
}

void Terminal::DrawAdvisory(IClient& out) const {
  out.CursorAddress(Rows_, 1);
  out.RenderNormal();
  out.EraseCurrentLine();
  out.RenderBlinking();
  // Cut to one row: with 80 columns, a text of 100 characters shows its first 80. A negative Cols_
  // counts as 0, since the cast would turn it into a huge length.
  out.Text(std::string_view(AdvisoryText_).substr(0, static_cast<size_t>(std::max(Cols_, 0))));
  out.CursorAddress(Rows_, 1);
}

void Terminal::DrawScreen(IClient& out, bool lockShown) {
  out.RenderNormal();
  out.EraseScreen();
  Page* page = FindCurrent();
  if (page) page->Fields().ForEach([&](const Field& field) { field.DrawOn(out); });
  // Comes after the fields, so the advisory or lock text covers any field on the bottom row. Both
  // leave the cursor there; the page places it only when neither is drawn.
  switch (Mode(page)) {
    case KeyMode::AdvisoryShown: return DrawAdvisory(out);
    case KeyMode::HostLocked:
      if (lockShown) return DrawLock(out);
      break;
    case KeyMode::HeyYou:
    case KeyMode::Free: break;
  }
  if (page)
    page->FocusOn(out);
  else
    out.CursorHome();
}

void Terminal::HostUnlock() {
  Trap(error_, "HostUnlock", Code::k100, Pass::On, [&] {
    trace_.WriteTrace(3, "HostUnlock", "Unlocking Keyboard");
    // CmdAdvisory clears the flag itself, so an unlock after it stops here and does not wipe the
    // bottom row.
    if (!KeyboardLocked_) return;
    IClient& out = Out();
    out.RenderNormal();
    out.CursorAddress(Rows_, 1);
    out.EraseCurrentLine();
    // The lock text overwrote this row, so the page's part of it is restored before keys are let
    // in.
    Current().DisplayRow(Rows_);
    KeyboardLocked_ = false;
  });
}

void Terminal::CommitOutput() {
  Trap(error_, tw::kCommit, Code::k100, Pass::On, [&] { Out().Commit(); });
}

void Terminal::SendResponse(const Reply& reply) {
  HostLink().SendData(ID_, reply.Data, reply.TraceData);
  // Reached only when a host link exists and SendData has returned, so a reply that throws is not
  // counted.
  Counters().ReplySent(host_.get(), ID_);
}

// A reply locks the keyboard, lock text drawn, before it leaves.
void Terminal::Send(const Reply& reply) {
  HostLock();
  SendResponse(reply);
}

void Terminal::CarryKeyMode(SnapshotCarrier& carry) {
  carry(KeyboardLocked_);
  carry(AdvisoryShown_);
}

void Terminal::CarrySettingsAndModes(SnapshotCarrier& carry) {
  // Saving, restoring and the digest all run this one sequence, so adding or moving a line changes
  // the three together.
  carry(Rows_);
  carry(Cols_);
  carry(NoClipping_);
  carry(InitString_);
  // The current page may be absent (after "z", before the host's next
  // page): the running server holds that state, so it comes back as is.
  carry(CurrentPage_);
  CarryKeyMode(carry);
  carry(AdvisoryText_);
  carry(LastAddress);
}

void Terminal::Carry(SnapshotCarrier& carry, const HostIndex& hosts) {
  CarrySettingsAndModes(carry);
  carry.Age(LastTouched);
  // When restoring, -1 is only a start value that the next call overwrites.
  int64_t host = carry.Saving() ? hosts.index(host_.get()) : -1;
  carry(host);
  if (carry.Restoring()) {
    // The link comes first because NewPages hands it to the new pages. NewPages also needs config_
    // and ID_, which are not carried, so Initialize must have run before a restore.
    host_ = hosts.link(host);
    NewPages();
  }
  Pages_->Carry(carry);
}

}  // namespace quillmark
