#pragma once
// The pages of one terminal, keyed by page ID in the order of addition,
// with the terminal's screen size from the address map.

#include <cstdint>
#include <memory>
#include <string>

#include "common/KeyedTable.h"
#include "common/Trace.h"
#include "screen/Page.h"

namespace quillmark {

class SnapshotCarrier;

class IClient;
class Config;
class IHost;

class Pages {
 public:
  int32_t Count() const { return static_cast<int32_t>(pages_.Count()); }
  template <class Visit>
  void ForEach(Visit&& visit) {
    pages_.ForEach([&](const std::string&, std::unique_ptr<Page>& p) { visit(*p); });
  }
  int32_t Rows() const { return rows_; }
  int32_t Cols() const { return cols_; }
  int32_t TerminalID() const { return terminalID_; }

  void Initialize(ProcessTrace* processTrace, const ObjectTrace& objectTrace, const Config* config,
                  int32_t TerminalID);
  void Terminate();
  void Client(IClient* client);
  void Host(IHost* host);

  // Fails when the ID is present.
  Page& Add(int32_t PageID);
  bool Exists(int32_t PageID) const { return (last_ && lastID_ == PageID) || pages_.Exists(Key(PageID)); }
  // Fails when the ID is absent.
  Page& Item(int32_t PageID);
  // A live upgrade: the screen size and every page in order, carried
  // either way (restored into an empty set).
  void Carry(SnapshotCarrier& carry);
  // nullptr when the ID is absent.
  Page* Find(int32_t PageID) {
    if (last_ && lastID_ == PageID) return last_;
    auto* page = pages_.Find(Key(PageID));
    if (!page) return nullptr;
    last_ = page->get();
    lastID_ = PageID;
    return last_;
  }

 private:
  static std::string Key(int32_t PageID) { return std::to_string(PageID); }

  KeyedTable<std::unique_ptr<Page>> pages_;
  // The page asked for last, nearly always the current one, asked for
  // several times a key: found without building and hashing its text key.
  // Pages are never removed one by one, so it stays valid until Terminate.
  Page* last_ = nullptr;
  int32_t lastID_ = 0;
  int32_t terminalID_ = 0;
  int32_t rows_ = 0;
  int32_t cols_ = 0;
  IClient* client_ = nullptr;
  IHost* host_ = nullptr;
  const Config* config_ = nullptr;
  ProcessTrace* processTrace_ = nullptr;
  ObjectTrace trace_;
  ErrorObject error_;
};

}  // namespace quillmark
