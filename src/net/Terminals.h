#pragma once
// The registry of live terminal sessions, one per terminal ID, in order of
// addition.

#include <cstdint>
#include <functional>
#include <memory>

#include "common/KeyedTable.h"
#include "common/Trace.h"

namespace quillmark {

class Config;
class IClient;
class IHost;
class SnapshotReader;
class Terminal;

class Terminals {
 public:
  Terminals();
  ~Terminals();

  void Initialize(ProcessTrace* processTrace, const ObjectTrace& objectTrace, const Config* config);
  Terminal& Add(int32_t TerminalID, IClient* Client);
  // A live upgrade: the session as the snapshot holds it, offline until
  // its connection is bound; nothing is drawn and no host is told.
  Terminal& Resume(int32_t TerminalID, SnapshotReader& in,
                   const std::function<std::shared_ptr<IHost>(int64_t)>& hostAt);
  bool Exists(int32_t TerminalID) const;
  // Fails when the ID is not registered.
  Terminal& Item(int32_t TerminalID);
  void Remove(int32_t TerminalID);
  size_t Count() const { return sessions_.Count(); }
  // Every session registered when the walk began, in order of addition,
  // also while the walk removes some of them.
  template <class Visit>
  void ForEach(Visit&& visit) {
    sessions_.ForEach([&](const std::string&, std::unique_ptr<Terminal>& t) { visit(*t); });
  }
  void Clear();

  static std::string Key(int32_t id) { return "Key" + std::to_string(id); }

 private:
  ProcessTrace* processTrace_ = nullptr;
  ObjectTrace trace_;
  ErrorObject error_;
  const Config* config_ = nullptr;
  KeyedTable<std::unique_ptr<Terminal>> sessions_;
};

}  // namespace quillmark
