// quillmark-demo-host: the smallest useful host application. For every
// terminal the server reports it draws a two-field form (item number and
// quantity), checks what the operator sends with Enter, shows an advisory
// for a bad entry, confirms a good one and starts the form again.
//
// When the server goes away the program says so and exits with status 1;
// run it again (or under a supervisor) once the server is back.

#include <cstdlib>
#include <iostream>
#include <map>
#include <set>
#include <string>

#include "HostLink.h"

using namespace quillmark::tools;

namespace {

// Field IDs on the form. The host picks them; replies name fields by ID.
constexpr int kItem = 1;      // entry: item number, 6 digits at most
constexpr int kQuantity = 2;  // entry: quantity, 3 digits at most

// Pieces of a command string ("H" and one-letter commands). Rows, columns,
// lengths and IDs are one character each: "0" plus the number.
std::string Text(const std::string& t) { return Digit(static_cast<int>(t.size())) + t; }
// f: fixed (display-only) field ID at row, column (both from 0) with text.
std::string Fixed(int id, int row, int col, const std::string& t) {
  return std::string("f") + Digit(id) + Digit(row) + Digit(col) + Text(t);
}
// i: entry field ID at row, column with style, flags and size. Style "c" is
// an entry field (bits 0x03) that takes digits only (0x20); flags "@" is
// normal video with no automatic action.
std::string Entry(int id, int row, int col, int size) {
  return std::string("i") + Digit(id) + Digit(row) + Digit(col) + "c@" + Digit(size);
}

// The whole form: page 0 shown and emptied (d0 E), the fields, the cursor in
// the item field (@). `status` is the line under the form.
std::string Form(const std::string& status) {
  return "Hd0E" + Fixed(5, 0, 0, "QUILLMARK DEMO") + Fixed(6, 2, 0, "Item:") +
         Entry(kItem, 2, 6, 6) + Fixed(7, 3, 0, "Qty:") + Entry(kQuantity, 3, 6, 3) +
         Fixed(8, 5, 0, "TAB: next  ENTER: send") + (status.empty() ? "" : Fixed(9, 7, 0, status)) +
         "@" + Digit(kItem);
}

// a: an advisory blinking on the bottom row until the operator presses
// Enter; its field digit puts the cursor into that field afterwards.
std::string Advisory(int field, const std::string& message) {
  return std::string("Ha") + Digit(field) + Text(message);
}

bool AllDigits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// What the operator has entered so far on one terminal. Replies carry only
// the fields changed since the last reply, so the host keeps the rest.
struct Entered {
  std::string item, quantity;
};

}  // namespace

int main(int argc, char** argv) {
  std::string address = "127.0.0.1", from;
  int port = 7001;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "-h" || option == "--help") {
      std::cout << "Usage: quillmark-demo-host [-a ADDRESS] [-p PORT] [-b FROM]\n"
                   "Draws an item and quantity form on every terminal of the server at\n"
                   "ADDRESS:PORT (default 127.0.0.1:7001); -b connects from address FROM.\n";
      return 0;
    }
    if ((option != "-a" && option != "-p" && option != "-b") || i + 1 >= argc) {
      std::cerr << "quillmark-demo-host: bad option " << option << " (see --help)\n";
      return 2;
    }
    const std::string value = argv[++i];
    if (option == "-a") address = value;
    if (option == "-p") port = std::atoi(value.c_str());
    if (option == "-b") from = value;
  }

  try {
    HostLink link(address, port, from);
    std::cout << "connected to " << address << ":" << port << std::endl;
    // "T" on terminal 0 (the base station) asks for every live session:
    // the server answers "<id>I" for each, or "Z0*" when there is none.
    link.Send(0, "T");

    std::map<int, Entered> terminals;
    // Terminals whose "A" came last: the server follows it with the restart
    // message (RestartTerminalMsg, "RF" 0xFD "0" unless set otherwise),
    // which reads like a function key but is not one.
    std::set<int> ended;
    while (auto frame = link.Receive(-1)) {
      const int id = frame->terminal;
      const std::string& data = frame->data;
      if (id <= 0) continue;  // base-station answers need nothing
      if (ended.erase(id) && data != "I") continue;  // the restart message

      if (data == "I") {
        // A terminal is up (new, restarted, or reported for "T"): draw the form.
        terminals[id] = {};
        link.Send(id, Form(""));
        std::cout << "terminal " << id << ": form shown" << std::endl;
      } else if (data == "A") {
        // Its session ended; the restart message follows, nothing to do.
        terminals.erase(id);
        ended.insert(id);
        std::cout << "terminal " << id << ": gone" << std::endl;
      } else if (data.rfind("RF", 0) == 0 && data.size() >= 4) {
        // A function key: "RF", key digit, current-field digit, then the
        // changed fields as "=" ID digit, length digit, value. The keyboard
        // stays locked until we answer with a command string.
        Entered& e = terminals[id];
        if (auto values = ParseFieldValues(std::string_view(data).substr(4))) {
          for (const FieldValue& v : *values) {
            if (v.id == kItem) e.item = v.value;
            if (v.id == kQuantity) e.quantity = v.value;
          }
        }
        if (Number(data[2]) != 0) {  // any key but Enter starts over
          e = {};
          link.Send(id, Form(""));
        } else if (!AllDigits(e.item)) {
          link.Send(id, Advisory(kItem, "ENTER AN ITEM NUMBER"));
          std::cout << "terminal " << id << ": no item number" << std::endl;
        } else if (!AllDigits(e.quantity) || std::stoi(e.quantity) == 0) {
          link.Send(id, Advisory(kQuantity, "QTY MUST BE 1-999"));
          std::cout << "terminal " << id << ": bad quantity \"" << e.quantity << "\"" << std::endl;
        } else {
          std::string done = "OK " + e.quantity + " x " + e.item;
          std::cout << "terminal " << id << ": booked " << e.quantity << " x item " << e.item
                    << std::endl;
          e = {};
          link.Send(id, Form(done));
        }
      } else if (data.rfind("R", 0) == 0) {
        // Other replies ("R%", "R?") are not asked for by this form; an
        // empty command string still gives the keyboard back.
        link.Send(id, "H");
      }
    }
    std::cerr << "quillmark-demo-host: the server closed the connection" << std::endl;
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "quillmark-demo-host: " << e.what() << std::endl;
    return 1;
  }
}
