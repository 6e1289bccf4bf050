/*
 * Holds one terminal's pages and hands each the same client, host, settings and screen size.
 * Initialize must run before Add, which passes on what it stored; a client or host set later
 * reaches the pages present and is kept for those still to come. Item remembers the page it found
 * last.
 */
#include "screen/Pages.h"

#include "common/SnapshotCarrier.h"
#include "common/Trap.h"
#include "config/Config.h"

namespace quillmark {

void Pages::Initialize(ProcessTrace* processTrace, const ObjectTrace& objectTrace,
                       const Config* config, int32_t TerminalID) {
  trace_ = objectTrace.CreateChild("Pages");
  error_ = trace_.ErrorObject();
  Trap(error_, "Initialize", Code::k100, Pass::On, [&] {
    processTrace_ = processTrace;
    config_ = config;
    terminalID_ = TerminalID;
    trace_.WriteTrace(1, "Initialize", "Initalizing for Terminal ", TerminalID, " ...");
    if (!config) throw Error::AbsentObject("the pages of terminal " + std::to_string(TerminalID) + " have no settings");
    rows_ = config->TerminalRows(TerminalID);
    cols_ = config->TerminalCols(TerminalID);
  });
}

void Pages::Terminate() {
  trace_.WriteTrace(1, "Terminate", "Terminating Terminal ", terminalID_, " ...");
  ForEach([](Page& p) { Ignore([&] { p.Terminate(); }); });
  // Dropped before the table frees the pages: a stale pointer would still answer Item, Find and
  // Exists.
  last_ = nullptr;
  pages_.Clear();
  client_ = nullptr;
  host_ = nullptr;
  config_ = nullptr;
}

void Pages::Client(IClient* client) {
  Trap(error_, "Set Client", Code::k100, Pass::On, [&] {
    client_ = client;
    ForEach([&](Page& p) { p.Client(client); });
  });
}

void Pages::Host(IHost* host) {
  Trap(error_, "Set Host", Code::k100, Pass::On, [&] {
    host_ = host;
    ForEach([&](Page& p) { p.Host(host); });
  });
}

Page& Pages::Item(int32_t PageID) {
  // lastID_ starts at 0, so without the null test a first request for page 0 would dereference
  // null.
  if (last_ && lastID_ == PageID) return *last_;
  if (std::unique_ptr<Page>* page = pages_.Find(Key(PageID))) {
    last_ = page->get();
    lastID_ = PageID;
    return *last_;
  }
  throw Error::AbsentKey("terminal " + std::to_string(terminalID_) + " has no page " + std::to_string(PageID));
}

Page& Pages::Add(int32_t PageID) {
  if (Exists(PageID))
    throw Error::DuplicateKey("terminal " + std::to_string(terminalID_) + " has a page " + std::to_string(PageID) +
                              " already");
  auto page = std::make_unique<Page>();
  // Set up before it enters the table: if this throws, the ID stays free and no half-made page is
  // left.
  page->Initialize(processTrace_, trace_, PageID, config_, rows_, cols_);
  page->Client(client_);
  page->Host(host_);
  return *pages_.Add(Key(PageID), std::move(page));
}

void Pages::Carry(SnapshotCarrier& carry) {
  carry(rows_);
  carry(cols_);
  carry.Entries(*this);
}

}  // namespace quillmark
