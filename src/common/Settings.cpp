/*
 * Loads one TOML file into memory, answers lookups from that copy and can rewrite one section on
 * disk. Refresh fills doc_; the const lookups never touch the file, so they show the state of the
 * last Refresh and find nothing while doc_ is null. Names passed in become UTF-8 for the lookup,
 * and text found is turned back into Latin-1, which can throw. ReplaceSubSections refreshes,
 * builds the new text from that document, swaps it in with a rename and refreshes again.
 */
#include "common/Settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <toml++/toml.h>

#include "common/Error.h"

namespace quillmark {

// The raw text stays beside the parsed table because Source quotes from it and ReplaceSubSections
// cuts it, keeping comments and layout the table does not hold.
struct SettingsStore::Document {
  toml::table table;
  std::string text;
};

std::string Latin1ToUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    unsigned char b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      out.push_back(ch);
    } else {
      // The top two bits go into the first byte, the low six into the second: 0xE9 gives 0xC0 | 3
      // = 0xC3, then 0x80 | 0x29 = 0xA9.
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

std::string Utf8ToLatin1(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else if ((b & 0xE0) == 0xC0 && b <= 0xC3 && i + 1 < text.size()) {
      // Lead bytes up to 0xC3 reach no further than U+00FF, so the result fits one byte: 0xC3 0xA9
      // gives 3 << 6 | 0x29 = 0xE9.
      unsigned char c = static_cast<unsigned char>(text[++i]);
      out.push_back(static_cast<char>(((b & 0x1F) << 6) | (c & 0x3F)));
    } else {
      throw Error(ErrorNumber::TypeMismatch,
                  "Type mismatch: a character above U+00FF cannot be read");
    }
  }
  return out;
}

SettingsStore::SettingsStore(std::string path) : path_(std::move(path)) {}
// Defaulted here and not in the class, since unique_ptr can delete a Document only where that type
// is complete.
SettingsStore::~SettingsStore() = default;

std::string SettingsStore::DefaultPath() {
  if (const char* p = std::getenv("QUILLMARK_SETTINGS"); p && *p) return p;
  std::string base;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) {
    base = x;
  } else {
    const char* home = std::getenv("HOME");
    base = std::string(home ? home : ".") + "/.config";
  }
  return base + "/quillmark/settings.toml";
}

void SettingsStore::Refresh() {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    // A file that stays missing leaves the generation alone; it moves when a document was loaded
    // before or the earlier state is unknown. A size_ of -1 marks the missing file.
    if (doc_ || !known_ || size_ != -1) ++generation_;
    doc_.reset();
    known_ = true;
    size_ = -1;
    return;
  }
  const long long mtime = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  // A file replaced by rename is a new inode even within one clock tick.
  const long long inode = static_cast<long long>(st.st_ino);
  if (known_ && mtime == mtime_ && st.st_size == size_ && inode == inode_) return;
  known_ = true;
  // The stamps come from the stat made before the read, so a write landing in between normally
  // shows as a difference at the next Refresh.
  mtime_ = mtime;
  inode_ = inode;
  size_ = st.st_size;
  // Dropped before the read, so a failure below leaves no old values behind, and the generation
  // has moved even then.
  doc_.reset();
  ++generation_;
  // Until the read succeeds, every Refresh reads again, so that each caller
  // sees the failure rather than a silently empty store.
  known_ = false;
  std::ifstream in(path_, std::ios::binary);
  if (!in) throw Error(ErrorNumber::Settings, "The settings file " + path_ + " cannot be read");
  std::stringstream text;
  text << in.rdbuf();
  auto doc = std::make_unique<Document>();
  doc->text = text.str();
  try {
    doc->table = toml::parse(doc->text, path_);
  } catch (const toml::parse_error& e) {
    std::ostringstream msg;
    msg << "The settings file " << path_ << " is not valid TOML: " << e.description()
        << " (line " << e.source().begin.line << ")";
    throw Error(ErrorNumber::Settings, msg.str());
  }
  doc_ = std::move(doc);
  known_ = true;
}

// Floating-point numbers use the stream's default of six significant digits, so 3.14159265 reads
// as 3.14159. Arrays, tables and dates end in the throw.
static std::string NodeText(const toml::node& node) {
  if (auto s = node.as_string()) return Utf8ToLatin1(s->get());
  if (auto i = node.as_integer()) return std::to_string(i->get());
  if (auto b = node.as_boolean()) return b->get() ? "True" : "False";
  if (auto f = node.as_floating_point()) {
    std::ostringstream out;
    out << f->get();
    return out.str();
  }
  throw Error(ErrorNumber::TypeMismatch, "Type mismatch: the value is not text, a number or a Boolean");
}

// A null root passes through as null, so calls can be nested for a sub-section and the result
// checked once. A name that holds something other than a table counts as absent.
static const toml::table* SectionTable(const toml::table* root, std::string_view section) {
  if (!root) return nullptr;
  if (section.empty()) return root;
  const toml::node* node = root->get(Latin1ToUtf8(section));
  return node ? node->as_table() : nullptr;
}

std::optional<std::string> SettingsStore::Value(std::string_view section, std::string_view key) const {
  const toml::table* table = SectionTable(doc_ ? &doc_->table : nullptr, section);
  if (!table) return std::nullopt;
  const toml::node* node = table->get(Latin1ToUtf8(key));
  if (!node) return std::nullopt;
  return NodeText(*node);
}

std::optional<std::string> SettingsStore::Value(std::string_view section, std::string_view sub,
                                                std::string_view key) const {
  const toml::table* table = SectionTable(SectionTable(doc_ ? &doc_->table : nullptr, section), sub);
  if (!table) return std::nullopt;
  const toml::node* node = table->get(Latin1ToUtf8(key));
  if (!node) return std::nullopt;
  return NodeText(*node);
}

static std::string LineOfText(const std::string& text, const toml::source_region& where) {
  size_t at = 0;
  for (uint32_t line = 1; line < where.begin.line && at != text.npos; ++line) {
    at = text.find('\n', at);
    if (at != text.npos) ++at;
  }
  if (at == text.npos) return {};
  const size_t end = text.find('\n', at);
  std::string line = text.substr(at, end == text.npos ? text.npos : end - at);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // Columns count code points; the line is UTF-8.
  auto offset = [&](uint32_t column) {
    // Column 1 is byte 0. In a line starting with é=, column 2 is byte 2, because the step over é
    // also skips its continuation byte.
    size_t i = 0;
    for (uint32_t c = 1; c < column && i < line.size(); ++c) {
      ++i;
      while (i < line.size() && (static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) ++i;
    }
    return i;
  };
  const size_t from = offset(where.begin.column);
  const size_t to = where.end.line == where.begin.line ? offset(where.end.column) : line.size();
  return line.substr(from, to > from ? to - from : 0);
}

std::optional<SettingsStore::ValueSource> SettingsStore::Source(std::string_view section,
                                                                std::string_view key) const {
  const toml::table* table = SectionTable(doc_ ? &doc_->table : nullptr, section);
  if (!table) return std::nullopt;
  const toml::node* node = table->get(Latin1ToUtf8(key));
  if (!node) return std::nullopt;
  const toml::source_region& where = node->source();
  return ValueSource{static_cast<int>(where.begin.line), LineOfText(doc_->text, where)};
}

std::vector<std::pair<std::string, int>> SettingsStore::Keys(std::string_view section) const {
  std::vector<std::pair<std::string, int>> keys;
  const toml::table* table = SectionTable(doc_ ? &doc_->table : nullptr, section);
  if (!table) return keys;
  for (const auto& [key, node] : *table) {
    std::string name;
    try {
      name = Utf8ToLatin1(key.str());
    } catch (const Error&) {
      name = std::string(key.str());  // no known key is outside Latin-1 anyway
    }
    keys.emplace_back(std::move(name), static_cast<int>(key.source().begin.line));
  }
  // The table iterates in key order, so sorting by line restores the file's order; keys sharing a
  // line stay in key order.
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  return keys;
}

std::vector<std::string> SettingsStore::SubSections(std::string_view section) const {
  std::vector<std::string> names;
  const toml::table* table = SectionTable(doc_ ? &doc_->table : nullptr, section);
  if (!table) return names;
  std::vector<std::pair<toml::source_position, std::string>> found;
  for (const auto& [key, node] : *table)
    if (node.is_table()) found.emplace_back(node.source().begin, Utf8ToLatin1(key.str()));
  // toml++ keeps keys sorted; the file's order is the order of definition.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return a.first.line != b.first.line ? a.first.line < b.first.line : a.first.column < b.first.column;
  });
  for (auto& f : found) names.push_back(std::move(f.second));
  return names;
}

// Matches the section's own header and those of the tables inside it: for host, [host], [[host]]
// and [ host.a ] match, but [hosts] does not, as an s follows the name. A quoted spelling does not
// match either; the comparison in TextWithoutSection then refuses the cut.
static bool IsHeaderOf(std::string_view line, std::string_view section) {
  size_t i = line.find_first_not_of(" \t");
  if (i == line.npos || line[i] != '[') return false;
  ++i;
  if (i < line.size() && line[i] == '[') ++i;
  i = line.find_first_not_of(" \t", i);
  if (i == line.npos) return false;
  std::string_view rest = line.substr(i);
  if (rest.substr(0, section.size()) != section) return false;
  rest.remove_prefix(section.size());
  size_t j = rest.find_first_not_of(" \t");
  return j != rest.npos && (rest[j] == '.' || rest[j] == ']');
}

static bool IsHeader(std::string_view line) {
  size_t i = line.find_first_not_of(" \t");
  return i != line.npos && line[i] == '[';
}

static std::string QuoteValue(std::string_view key);

// Letters, digits, _ and - may stand bare in TOML. Other keys, the empty one included, are quoted,
// so that a.b stays one name and is not split at the dot.
static std::string QuoteKey(std::string_view key) {
  if (!key.empty() && key.find_first_not_of(
          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-") == key.npos)
    return std::string(key);
  return QuoteValue(key);
}

// Strings are written as one-line basic strings with every control and
// non-ASCII character escaped: a multi-line string would lose a leading
// newline when read back, and could hold a line that looks like a header.
static constexpr toml::format_flags kWriteFlags =
    toml::toml_formatter::default_flags &
    ~(toml::format_flags::allow_literal_strings | toml::format_flags::allow_multi_line_strings |
      toml::format_flags::allow_unicode_strings | toml::format_flags::allow_real_tabs_in_strings);

static std::string QuoteValue(std::string_view key) {
  std::ostringstream out;
  toml::value<std::string> value(Latin1ToUtf8(key));
  out << toml::toml_formatter(value, kWriteFlags);
  return out.str();
}

static std::string RenderSubSections(std::string_view section,
                                     const std::vector<SettingsSubSection>& subs) {
  std::string out;
  for (const auto& sub : subs) {
    out += "\n[" + std::string(section) + "." + QuoteKey(sub.name) + "]\n";
    for (const auto& [k, v] : sub.values) out += QuoteKey(k) + " = " + QuoteValue(v) + "\n";
  }
  return out;
}

// The text with the section's tables cut out; empty optional when the
// section is written in a way this cannot cut (inline or dotted keys).
static std::optional<std::string> TextWithoutSection(const std::string& text, const toml::table& table,
                                                     std::string_view section) {
  std::string kept;
  std::istringstream in(text);
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    // Only a header changes the state, so the lines below it, comments included, are kept or cut
    // with it.
    if (IsHeader(line)) inside = IsHeaderOf(line, section);
    if (!inside) kept += line + "\n";
  }
  try {
    toml::table check = toml::parse(kept);
    // A line inside a multi-line string can look like a header: the cut is
    // good only when it leaves exactly the other settings.
    toml::table others = table;
    others.erase(section);
    if (check != others) return std::nullopt;
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
  // Trailing blank lines shrink to one newline, so repeated rewrites do not pile up the blank line
  // RenderSubSections puts first.
  while (!kept.empty() && kept.back() == '\n' && kept.size() >= 2 && kept[kept.size() - 2] == '\n')
    kept.pop_back();
  return kept;
}

static void WriteAtomically(const std::string& path, const std::string& text) {
  // The temporary file sits in the target's directory, since rename cannot cross file systems; the
  // process id keeps two processes from sharing one.
  std::string temp = path + ".tmp." + std::to_string(::getpid());
  FILE* f = std::fopen(temp.c_str(), "wb");
  if (!f) throw Error(ErrorNumber::Settings, "The settings file " + temp + " cannot be written");
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // Each call stands left of the && so that it runs even after an earlier failure; fclose must
  // release the file either way. The flush comes before fsync, which covers only what has left the
  // stdio buffer.
  ok = std::fflush(f) == 0 && ok;
  ok = ::fsync(fileno(f)) == 0 && ok;
  ok = std::fclose(f) == 0 && ok;
  if (!ok || std::rename(temp.c_str(), path.c_str()) != 0) {
    std::remove(temp.c_str());
    throw Error(ErrorNumber::Settings, "The settings file " + path + " cannot be written");
  }
}

void SettingsStore::ReplaceSubSections(std::string_view section,
                                       const std::vector<SettingsSubSection>& subs) {
  // Throws when the file is not valid TOML, so a file with a mistake in it is not overwritten
  // here.
  Refresh();
  std::string text;
  std::optional<std::string> kept;
  if (doc_) kept = TextWithoutSection(doc_->text, doc_->table, section);
  if (!doc_) {
    text = RenderSubSections(section, subs);
    if (!text.empty()) text.erase(0, 1);
  } else if (kept) {
    text = *kept + RenderSubSections(section, subs);
  } else {
    // The cut was refused, so the whole file is printed anew from the table: comments and layout
    // are lost, the other settings stay.
    toml::table table = doc_->table;
    table.erase(section);
    toml::table fresh;
    for (const auto& sub : subs) {
      toml::table values;
      for (const auto& [k, v] : sub.values) values.insert_or_assign(Latin1ToUtf8(k), Latin1ToUtf8(v));
      fresh.insert_or_assign(Latin1ToUtf8(sub.name), std::move(values));
    }
    table.insert_or_assign(section, std::move(fresh));
    std::ostringstream out;
    out << toml::toml_formatter(table, kWriteFlags) << "\n";
    text = out.str();
  }
  WriteAtomically(path_, text);
  // Forces a real read even if the new file's stamps equal the old ones, so lookups and generation
  // follow what was written.
  known_ = false;
  Refresh();
}

bool SettingsStore::RemoveFile() {
  const bool removed = std::remove(path_.c_str()) == 0;
  if (!removed && errno != ENOENT)
    throw Error(ErrorNumber::Settings, "The settings file " + path_ + " cannot be removed");
  doc_.reset();
  // Makes the next Refresh raise the generation although it finds no file; until then the
  // generation stays as it was.
  known_ = false;
  return removed;
}

// The empty section name selects the top level. The default stands in for an absent key only; a
// value that cannot be turned into text still throws.
std::string SettingsReader::GetValue(std::string_view key, std::string_view defaultValue) const {
  auto v = store_.Value("", key);
  return v ? *v : std::string(defaultValue);
}

std::string SettingsSection::GetValue(std::string_view key, std::string_view defaultValue) const {
  auto v = store_.Value(name_, key);
  return v ? *v : std::string(defaultValue);
}

}  // namespace quillmark
