#include "client/Keymap.h"

#include "common/modGlobal.h"

namespace quillmark {

namespace {

struct TableEntry {
  int key;
  const char* stored;
};

// Keys shared by both built-in tables.
constexpr TableEntry kCommonKeys[] = {
    {Keymap::F1 + 0, "%027OP"},   {Keymap::F1 + 1, "%027OQ"},   {Keymap::F1 + 2, "%027OR"},
    {Keymap::F1 + 3, "%027OS"},   {Keymap::Enter, "%013"},      {Keymap::Delete, "%008"},
    {Keymap::Tab, "%009"},        {Keymap::Up, "%027[A"},       {Keymap::Down, "%027[B"},
    {Keymap::Left, "%027[D"},     {Keymap::Right, "%027[C"},
};

// F5 to F20; the numbers skip 22, 27 and 30 as the terminal does.
constexpr const char* kVT220FunctionKeys[] = {
    "%027[16~", "%027[17~", "%027[18~", "%027[19~", "%027[20~", "%027[21~",
    "%027[23~", "%027[24~", "%027[25~", "%027[26~", "%027[28~", "%027[29~",
    "%027[31~", "%027[32~", "%027[33~", "%027[34~",
};

// F5 to F12; F8 is "Oi", not "Ow", as the terminal sends it.
constexpr const char* kVT100FunctionKeys[] = {
    "%027Ot", "%027Ou", "%027Ov", "%027Oi", "%027Ow", "%027Ox", "%027Oy", "%027Oz",
};

}  // namespace

void Keymap::LoadVT220Table() {
  for (const auto& e : kCommonKeys) Value(e.key, e.stored);
  int n = 5;
  for (const char* stored : kVT220FunctionKeys) FKey(n++, stored);
}

void Keymap::LoadVT100Table() {
  for (const auto& e : kCommonKeys) Value(e.key, e.stored);
  int n = 5;
  for (const char* stored : kVT100FunctionKeys) FKey(n++, stored);
}

// The store's escape form is the one of the settings helpers.
std::string Keymap::DecodeKey(std::string_view stored) { return DecodeEscapes(stored); }

}  // namespace quillmark
