#pragma once
// The key table of one terminal type: the sequences its special keys send,
// kept in the printable escape form and read decoded through the *KeyRaw
// properties.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillmark {

class Keymap {
 public:
  // The keys in the order of the properties.
  enum Key : int {
    F1 = 0,  // F1 .. F30 are F1 + 0 .. F1 + 29
    Up = 30,
    Down,
    Left,
    Right,
    Tab,
    Delete,
    Enter,
  };
  static constexpr int kKeyCount = 37;

  const std::string& ID() const { return id_; }
  // Only the keymap store names a keymap, once, right after creating it.
  void ID(std::string id) { id_ = std::move(id); }

  // Stored (escaped) form of a key, by index; writing accepts any text.
  const std::string& Value(int key) const { return values_.at(static_cast<size_t>(key)); }
  void Value(int key, std::string_view stored) {
    values_.at(static_cast<size_t>(key)) = stored;
    raws_.at(static_cast<size_t>(key)) = DecodeKey(stored);
  }
  // Decoded form. It is decoded when the value is written, since every key
  // the terminal sends is compared with it.
  const std::string& Raw(int key) const { return raws_.at(static_cast<size_t>(key)); }

  // Function key n, 1 to 30.
  const std::string& FKey(int n) const { return Value(F1 + n - 1); }
  void FKey(int n, std::string_view stored) { Value(F1 + n - 1, stored); }
  const std::string& FKeyRaw(int n) const { return Raw(F1 + n - 1); }

#define QUILLMARK_KEYMAP_PROPERTY(Name, Index)                                  \
  const std::string& Name##Key() const { return values_[Index]; }              \
  void Name##Key(std::string_view RHS) { Value(Index, RHS); }                  \
  const std::string& Name##KeyRaw() const { return raws_[Index]; }
  QUILLMARK_KEYMAP_PROPERTY(F1, 0)
  QUILLMARK_KEYMAP_PROPERTY(F2, 1)
  QUILLMARK_KEYMAP_PROPERTY(F3, 2)
  QUILLMARK_KEYMAP_PROPERTY(F4, 3)
  QUILLMARK_KEYMAP_PROPERTY(F5, 4)
  QUILLMARK_KEYMAP_PROPERTY(F6, 5)
  QUILLMARK_KEYMAP_PROPERTY(F7, 6)
  QUILLMARK_KEYMAP_PROPERTY(F8, 7)
  QUILLMARK_KEYMAP_PROPERTY(F9, 8)
  QUILLMARK_KEYMAP_PROPERTY(F10, 9)
  QUILLMARK_KEYMAP_PROPERTY(F11, 10)
  QUILLMARK_KEYMAP_PROPERTY(F12, 11)
  QUILLMARK_KEYMAP_PROPERTY(F13, 12)
  QUILLMARK_KEYMAP_PROPERTY(F14, 13)
  QUILLMARK_KEYMAP_PROPERTY(F15, 14)
  QUILLMARK_KEYMAP_PROPERTY(F16, 15)
  QUILLMARK_KEYMAP_PROPERTY(F17, 16)
  QUILLMARK_KEYMAP_PROPERTY(F18, 17)
  QUILLMARK_KEYMAP_PROPERTY(F19, 18)
  QUILLMARK_KEYMAP_PROPERTY(F20, 19)
  QUILLMARK_KEYMAP_PROPERTY(F21, 20)
  QUILLMARK_KEYMAP_PROPERTY(F22, 21)
  QUILLMARK_KEYMAP_PROPERTY(F23, 22)
  QUILLMARK_KEYMAP_PROPERTY(F24, 23)
  QUILLMARK_KEYMAP_PROPERTY(F25, 24)
  QUILLMARK_KEYMAP_PROPERTY(F26, 25)
  QUILLMARK_KEYMAP_PROPERTY(F27, 26)
  QUILLMARK_KEYMAP_PROPERTY(F28, 27)
  QUILLMARK_KEYMAP_PROPERTY(F29, 28)
  QUILLMARK_KEYMAP_PROPERTY(F30, 29)
  QUILLMARK_KEYMAP_PROPERTY(Up, 30)
  QUILLMARK_KEYMAP_PROPERTY(Down, 31)
  QUILLMARK_KEYMAP_PROPERTY(Left, 32)
  QUILLMARK_KEYMAP_PROPERTY(Right, 33)
  QUILLMARK_KEYMAP_PROPERTY(Tab, 34)
  QUILLMARK_KEYMAP_PROPERTY(Delete, 35)
  QUILLMARK_KEYMAP_PROPERTY(Enter, 36)
#undef QUILLMARK_KEYMAP_PROPERTY

  // The built-in tables, written into this keymap's values.
  void LoadVT220Table();
  void LoadVT100Table();

  // "%" and three digits is one character (a malformed escape yields
  // nothing but still takes four places), "%%" is one "%".
  static std::string DecodeKey(std::string_view stored);

 private:
  std::string id_;
  std::array<std::string, kKeyCount> values_;
  std::array<std::string, kKeyCount> raws_;
};

}  // namespace quillmark
