#pragma once
// One screen the host builds and shows: its fields, the entry field that
// has the cursor, the replies the screen itself produces ("RF", "R%",
// "R?") and the HeyYou prompt on the bottom row.

#include <cstdint>
#include <memory>
#include <string_view>

#include "common/Trace.h"
#include "screen/Fields.h"
#include "screen/Reply.h"

namespace quillmark {

class SnapshotCarrier;

class IClient;
class Config;
class IHost;

class Page {
 public:
  // Field IDs of the HeyYou prompt; host field IDs never reach them.
  static constexpr int32_t kHeyYouFiller = 9997;
  static constexpr int32_t kHeyYouAnswer = 9998;
  static constexpr int32_t kHeyYouPrompt = 9999;

  int32_t ID() const { return id_; }
  quillmark::Fields& Fields();
  int32_t CurrentField() const { return currentField_; }
  void CurrentField(int32_t value);
  int32_t PreviousField() const { return previousField_; }
  bool HeyYouActive() const { return heyYouActive_; }
  int32_t Rows() const { return rows_; }
  int32_t Cols() const { return cols_; }

  void Client(IClient* client);
  // Kept for the page's life; no page operation uses it.
  void Host(IHost* host) { host_ = host; }

  void Initialize(ProcessTrace* processTrace, const ObjectTrace& objectTrace, int32_t PageID,
                  const Config* config, int32_t rows, int32_t cols);
  void Terminate();

  void Display(bool Advisory);
  void DisplayRow(int32_t Row);
  void StartHeyYou(int32_t answerLength, int32_t promptLength, std::string_view promptText);
  // Empty when the key must be refused.
  Reply FunctionKey(int32_t FunctionKey);
  Reply TransmitOnEntry();
  bool KeyPress(std::string_view Key);
  void MoveToCurrentField();
  // Puts the cursor on `out` where the page has it: in the HeyYou answer,
  // else in the current field, else home. Changes nothing.
  void FocusOn(IClient& out);
  void MoveFirstField();
  bool MoveNextField();
  bool MovePreviousField();
  // A live upgrade: the page and its fields, carried either way.
  void Carry(SnapshotCarrier& carry);

 private:
  bool MoveField(bool forward);
  void HomeOrFocus();
  IClient& Out() const;
  Reply WithHeader(std::string_view header, Reply touched);
  Reply AnswerHeyYou();

  int32_t id_ = 0;
  int32_t currentField_ = -1;
  int32_t previousField_ = 0;
  bool heyYouActive_ = false;
  int32_t rows_ = 0;
  int32_t cols_ = 0;
  std::unique_ptr<quillmark::Fields> fields_;
  IClient* client_ = nullptr;
  IHost* host_ = nullptr;
  const Config* config_ = nullptr;
  ObjectTrace trace_;
  ErrorObject error_;
};

}  // namespace quillmark
