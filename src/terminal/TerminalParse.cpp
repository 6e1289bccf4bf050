// The host command interpreter: walks a command string letter by letter,
// hands each command to its handler, then shows the result.

#include <array>

#include "common/Trap.h"
#include "screen/Pages.h"
#include "terminal/CommandArguments.h"
#include "terminal/Terminal.h"

namespace quillmark {

// A host packet is run by table lookup: ParseHost takes the letter at the current position, finds
// its handler in CommandTable and continues at the index the handler returns. Letters are case
// sensitive, and one without an entry stays null, which ends the packet. When the loop is over the
// current page is displayed, then either the advisory is drawn or HostUnlock is called. The
// handlers defined here belong to commands that are not supported; they do no more than find the
// end of their arguments, so that the commands behind them still run.
struct CommandTable {
  std::array<Terminal::Handler, 256> handlers{};

  CommandTable() {
    auto set = [&](char letter, Terminal::Handler h) { handlers[static_cast<unsigned char>(letter)] = h; };
    set('a', &Terminal::CmdAdvisory);
    set('A', &Terminal::CmdAdvisoryNoOpen);
    set('#', &Terminal::CmdBell);
    set('c', &Terminal::CmdClearField);
    set('C', &Terminal::CmdClearAllFields);
    set('D', &Terminal::CmdDate);
    set('d', &Terminal::CmdDisplay);
    set('E', &Terminal::CmdEraseAll);
    set('e', &Terminal::CmdEraseField);
    set('F', &Terminal::CmdChangeFont);
    set('f', &Terminal::CmdFixedField);
    set('h', &Terminal::CmdHeyYou);
    set('i', &Terminal::CmdInitField);
    set('I', &Terminal::CmdInsert);
    set('L', &Terminal::CmdLocal);
    set('M', &Terminal::CmdMileStone);
    set('O', &Terminal::CmdMileStoneAndOpen);
    set('N', &Terminal::CmdAckMileStone);
    set('m', &Terminal::CmdModifiedRead);
    set('@', &Terminal::CmdMoveCursor);
    set('o', &Terminal::CmdOpen);
    set('!', &Terminal::CmdParameterQuery);
    set('p', &Terminal::CmdPrint);
    set('>', &Terminal::CmdPrinterPortPass);
    set('R', &Terminal::CmdReadAll);
    set('r', &Terminal::CmdReadField);
    set('s', &Terminal::CmdSelectPage);
    set('+', &Terminal::CmdSetFieldCharact);
    set('u', &Terminal::CmdUpdateField);
    set('v', &Terminal::CmdVisibleMatch);
    set('w', &Terminal::CmdHiddenMatch);
    set('W', &Terminal::CmdWake);
    set('y', &Terminal::CmdAIAG);
    set('z', &Terminal::CmdInitialize);
    set('b', &Terminal::CmdBits);
  }

  // The table is built on the first call and shared by all sessions; it is constant afterwards.
  static const CommandTable& Instance() {
    static const CommandTable table;
    return table;
  }
};

void Terminal::ParseHost(std::string_view text) {
  Trap(error_, "ParseHost", Code::k100, Pass::On, [&] {
    const auto& table = CommandTable::Instance().handlers;
    size_t position = 1;  // after the "H"
    // Each handler must return an index beyond its own letter, or the loop would not end. An index
    // past the end of the text is fine and simply stops it.
    while (position < text.size()) {
      const char letter = text[position];
      // The cast keeps letters above 127 from becoming negative indexes where char is signed; the
      // table has room for all 256 values.
      Handler handler = table[static_cast<unsigned char>(letter)];
      if (!handler) {
        trace_.WriteTrace(1, "ParseHost", "!!! Unknown command '", letter,
                          "'. The remainder of the packet will be ignored !!!!");
        // The length of an unknown command is unknown too, so the next letter cannot be found.
        // What the commands before it changed is still displayed below.
        break;
      }
      position = (this->*handler)(position, text);
    }
    // The page comes first because the advisory is drawn over it.
    Current().Display(AdvisoryShown_);
    if (AdvisoryShown_)
      DisplayAdvisory();
    else
      HostUnlock();
  });
}

// Returns next unchanged, so a handler can trace and step on in one statement.
size_t Terminal::NotSupported(std::string_view source, size_t next) {
  trace_.WriteTrace(2, source, "!!! NOT SUPPORTED !!!");
  return next;
}

// A not-supported command of the form: `digitsBefore` digits, a length
// digit, the text, then `after` ignored characters.
size_t Terminal::TextCommandNotSupported(std::string_view source, size_t p, std::string_view text,
                                         size_t digitsBefore, size_t after) {
  // For "v" at p = 1 with one digit before and one character after, the digit is at 2, the length
  // at 3 and the text from 4; a length of 4 gives 1 + 1 + 2 + 4 + 1 = 9 as the next command.
  return Trap(error_, source, Code::k100, Pass::On, [&] {
    for (size_t i = 1; i <= digitsBefore; ++i) DigitAt(text, p + i);
    const int32_t length = DigitAt(text, p + digitsBefore + 1);
    TextAt(text, p + digitsBefore + 2, length);
    return NotSupported(source, p + digitsBefore + 2 + static_cast<size_t>(length) + after);
  });
}

// These three have a fixed size that includes the letter, so CmdDate steps over 11 characters of
// arguments without reading them.
size_t Terminal::CmdDate(size_t p, std::string_view) { return NotSupported("CmdDate", p + 12); }
size_t Terminal::CmdChangeFont(size_t p, std::string_view) { return NotSupported("CmdChangeFont", p + 2); }
size_t Terminal::CmdPrint(size_t p, std::string_view) { return NotSupported("CmdPrint", p + 3); }

size_t Terminal::CmdInsert(size_t p, std::string_view text) {
  // No digits come before the length and nothing follows the text: the length stands right behind
  // the letter.
  return TextCommandNotSupported("CmdInsert", p, text, 0, 0);
}
size_t Terminal::CmdMileStone(size_t p, std::string_view text) {
  return TextCommandNotSupported("CmdMileStone", p, text, 0, 0);
}
size_t Terminal::CmdMileStoneAndOpen(size_t p, std::string_view text) {
  return TextCommandNotSupported("CmdMileStoneAndOpen", p, text, 0, 0);
}
size_t Terminal::CmdAckMileStone(size_t p, std::string_view text) {
  return TextCommandNotSupported("CmdAckMileStone", p, text, 0, 0);
}
size_t Terminal::CmdVisibleMatch(size_t p, std::string_view text) {
  return TextCommandNotSupported("CmdVisibleMatch", p, text, 1, 1);
}
size_t Terminal::CmdHiddenMatch(size_t p, std::string_view text) {
  return TextCommandNotSupported("CmdHiddenMatch", p, text, 1, 1);
}
size_t Terminal::CmdAIAG(size_t p, std::string_view text) {
  // Two digits come before the length: with p = 1 and a length of 3, the text is at 5 to 7 and the
  // next command at 8.
  return TextCommandNotSupported("CmdAIAG", p, text, 2, 0);
}

// The text of "L" must read as a whole number.
size_t Terminal::CmdLocal(size_t p, std::string_view text) {
  return Trap(error_, "CmdLocal", Code::k100, Pass::On, [&] {
    DigitAt(text, p + 1);
    DigitAt(text, p + 2);
    const int32_t length = DigitAt(text, p + 3);
    std::string_view number = TextAt(text, p + 4, length);
    const auto notANumber = [&] {
      return Error::TypeMismatch("the text \"" + std::string(number) + "\" is not a whole number");
    };
    size_t i = 0;
    if (i < number.size() && (number[i] == '-' || number[i] == '+')) ++i;
    // Catches both an empty text and a sign standing alone.
    if (i == number.size()) throw notANumber();
    // Only the form is checked and no value is computed, so a long number cannot overflow. "-12"
    // passes, "4.5" fails at the point.
    for (; i < number.size(); ++i)
      if (number[i] < '0' || number[i] > '9') throw notANumber();
    return NotSupported("CmdLocal", p + 4 + static_cast<size_t>(length));
  });
}

}  // namespace quillmark
