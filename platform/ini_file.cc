#include "platform/ini_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/ascii.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/named_lock.h"
#include "platform/unique_fd.h"

namespace velt {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr size_t kNone = static_cast<size_t>(-1);

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

enum class Kind { kOther, kSection, kKey };

// One line of the file as stored (text without its line end) and what it
// means. Lines are kept verbatim so that unchanged ones are written back
// byte for byte.
struct Line {
  std::string text;
  std::string eol;  // "\n", "\r\n"; for a last line "\r" or "" when it has no LF
  Kind kind = Kind::kOther;
  std::string name;   // section or key name, trimmed
  std::string value;  // key value, trimmed, quotes still on
};

struct Document {
  std::string bom;
  std::string eol = "\n";  // style for new lines: that of the first line end
  std::vector<Line> lines;
};

void Classify(Line& line) {
  std::string_view t = Trim(line.text);
  line.kind = Kind::kOther;
  line.name.clear();
  line.value.clear();
  if (t.empty() || t.front() == ';') return;
  if (t.front() == '[') {
    t.remove_prefix(1);
    size_t close = t.find(']');
    if (close != std::string_view::npos) t = t.substr(0, close);
    line.kind = Kind::kSection;
    line.name = Trim(t);
    return;
  }
  size_t eq = t.find('=');
  if (eq == std::string_view::npos) return;
  std::string_view key = Trim(t.substr(0, eq));
  if (key.empty()) return;
  line.kind = Kind::kKey;
  line.name = key;
  line.value = Trim(t.substr(eq + 1));
}

Document Parse(std::string_view content) {
  Document doc;
  if (content.starts_with(kBom)) {
    doc.bom = kBom;
    content.remove_prefix(kBom.size());
  }
  bool style_known = false;
  while (!content.empty()) {
    size_t nl = content.find('\n');
    Line line;
    if (nl == std::string_view::npos) {
      std::string_view text = content;
      // A last line that stops after the CR of a CR LF ends there: the CR is
      // its line end, not part of its value, so that it reads the same once
      // a line added after it completes the CR LF.
      if (!text.empty() && text.back() == '\r') {
        text.remove_suffix(1);
        line.eol = "\r";
      }
      line.text = text;
      content = {};
    } else {
      std::string_view text = content.substr(0, nl);
      if (!text.empty() && text.back() == '\r') {
        text.remove_suffix(1);
        line.eol = "\r\n";
      } else {
        line.eol = "\n";
      }
      line.text = text;
      content.remove_prefix(nl + 1);
      if (!style_known) {
        doc.eol = line.eol;
        style_known = true;
      }
    }
    Classify(line);
    doc.lines.push_back(std::move(line));
  }
  return doc;
}

std::string Serialize(const Document& doc) {
  std::string out = doc.bom;
  for (const Line& line : doc.lines) {
    out += line.text;
    out += line.eol;
  }
  return out;
}

// Index of the first header of `section`, or kNone.
size_t FindSection(const Document& doc, std::string_view section) {
  for (size_t i = 0; i < doc.lines.size(); ++i) {
    if (doc.lines[i].kind == Kind::kSection && EqualsNoCase(doc.lines[i].name, section)) return i;
  }
  return kNone;
}

// One past the last line of the section whose header is at `header`.
size_t SectionEnd(const Document& doc, size_t header) {
  size_t i = header + 1;
  while (i < doc.lines.size() && doc.lines[i].kind != Kind::kSection) ++i;
  return i;
}

// Index of the first line of `key` in the section at `header`, or kNone.
size_t FindKey(const Document& doc, size_t header, std::string_view key) {
  size_t end = SectionEnd(doc, header);
  for (size_t i = header + 1; i < end; ++i) {
    if (doc.lines[i].kind == Kind::kKey && EqualsNoCase(doc.lines[i].name, key)) return i;
  }
  return kNone;
}

// The line of `key` in `section`, or nullptr.
const Line* FindValue(const Document& doc, std::string_view section, std::string_view key) {
  size_t header = FindSection(doc, Trim(section));
  if (header == kNone) return nullptr;
  size_t at = FindKey(doc, header, Trim(key));
  return at == kNone ? nullptr : &doc.lines[at];
}

void Insert(Document& doc, size_t at, std::string text) {
  if (at > 0 && doc.lines[at - 1].eol.empty()) doc.lines[at - 1].eol = doc.eol;
  if (at > 0 && doc.lines[at - 1].eol == "\r") doc.lines[at - 1].eol = "\r\n";
  Line line;
  line.text = std::move(text);
  line.eol = doc.eol;
  Classify(line);
  doc.lines.insert(doc.lines.begin() + static_cast<ptrdiff_t>(at), std::move(line));
}

// Windows drops one pair of matching quotes around a value.
std::string_view Unquote(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    return v.substr(1, v.size() - 2);
  }
  return v;
}

bool HasLineBreakOrNul(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

void CheckSectionName(std::string_view section) {
  if (Trim(section).empty() || HasLineBreakOrNul(section) ||
      section.find(']') != std::string_view::npos) {
    throw Error(EINVAL, "invalid INI section name \"" + std::string(section) + "\"");
  }
}

void CheckKeyName(std::string_view key) {
  std::string_view t = Trim(key);
  if (t.empty() || HasLineBreakOrNul(key) || key.find('=') != std::string_view::npos ||
      t.front() == '[' || t.front() == ';') {
    throw Error(EINVAL, "invalid INI key name \"" + std::string(key) + "\"");
  }
}

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

namespace {

// What tells one state of the file from another without reading it.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  struct timespec modified = {};
  struct timespec changed = {};

  bool operator==(const FileIdentity& o) const {
    return device == o.device && inode == o.inode && size == o.size &&
           modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
           changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
  }
};

FileIdentity IdentityOf(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

}  // namespace

class IniFile::Cache {
 public:
  // The file at `path` as it is now, parsed; a missing file parses as
  // empty. Reads and parses only when the file is not the one kept.
  std::shared_ptr<const Document> Get(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) ThrowErrno("cannot stat", path);
      return std::make_shared<const Document>();
    }
    const FileIdentity now = IdentityOf(st);
    {
      std::lock_guard lock(mu_);
      if (document_ && identity_ == now) return document_;
    }
    // Read through one descriptor, so that the bytes and the identity kept
    // with them belong to the same file.
    UniqueFd fd = UniqueFd::Open(path, O_RDONLY | O_CLOEXEC);
    if (!fd) {
      if (errno != ENOENT) ThrowErrno("cannot open", path);
      return std::make_shared<const Document>();
    }
    if (::fstat(fd.get(), &st) != 0) ThrowErrno("cannot stat", path);
    std::string content;
    if (!fd.ReadToEnd(content)) ThrowErrno("cannot read", path);
    auto document = std::make_shared<const Document>(Parse(content));
    // A file changed while it was read may not show it in its identity yet:
    // kept only when it is unchanged after the read.
    struct stat after;
    if (::fstat(fd.get(), &after) == 0 && IdentityOf(after) == IdentityOf(st)) {
      std::lock_guard lock(mu_);
      document_ = document;
      identity_ = IdentityOf(st);
    }
    return document;
  }

 private:
  std::mutex mu_;
  std::shared_ptr<const Document> document_;  // Guarded by mu_.
  FileIdentity identity_;                     // Guarded by mu_.
};

IniFile::IniFile(std::string path) : path_(ToSlashes(path)), cache_(std::make_shared<Cache>()) {}

template <typename Edit>
void IniFile::Modify(Edit&& edit) {
  NamedLock lock(DirName(path_), BaseName(path_));
  lock.Acquire();
  std::optional<std::string> old = ReadFileIfExists(path_);
  Document doc = Parse(old.value_or(std::string()));
  edit(doc);
  std::string out = Serialize(doc);
  if (out == old.value_or(std::string())) return;
  unsigned mode = 0644;
  struct stat st;
  if (old && ::stat(path_.c_str(), &st) == 0) mode = st.st_mode & 07777;
  WriteFileAtomically(path_, out, mode);
}

std::string IniFile::ReadString(std::string_view section, std::string_view key,
                                std::string_view default_value) const {
  std::shared_ptr<const Document> current = cache_->Get(path_);
  const Document& doc = *current;
  const Line* line = FindValue(doc, section, key);
  if (line == nullptr) {
    while (!default_value.empty() && IsBlank(default_value.back())) default_value.remove_suffix(1);
    return std::string(default_value);
  }
  return std::string(Unquote(line->value));
}

int IniFile::ReadInteger(std::string_view section, std::string_view key, int default_value) const {
  std::shared_ptr<const Document> current = cache_->Get(path_);
  const Document& doc = *current;
  const Line* line = FindValue(doc, section, key);
  if (line == nullptr) return default_value;
  std::string_view v = Unquote(line->value);
  bool negative = false;
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
    negative = v.front() == '-';
    v.remove_prefix(1);
  }
  unsigned base = 10;
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X') && HexDigitValue(v[2]) >= 0) {
    base = 16;
    v.remove_prefix(2);
  }
  uint32_t n = 0;
  size_t digits = 0;
  for (char c : v) {
    const int d = HexDigitValue(c);
    if (d < 0 || static_cast<unsigned>(d) >= base) break;
    n = n * base + static_cast<uint32_t>(d);
    ++digits;
  }
  if (digits == 0) return default_value;
  if (negative) n = 0u - n;
  return static_cast<int>(n);
}

bool IniFile::ReadBool(std::string_view section, std::string_view key, bool default_value) const {
  return ReadInteger(section, key, default_value ? 1 : 0) != 0;
}

void IniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  CheckSectionName(section);
  CheckKeyName(key);
  if (HasLineBreakOrNul(value)) {
    throw Error(EINVAL, "INI value of \"" + std::string(key) + "\" holds a line break");
  }
  section = Trim(section);
  key = Trim(key);
  Modify([&](Document& doc) {
    std::string new_line = std::string(key) + "=" + std::string(value);
    size_t header = FindSection(doc, section);
    if (header == kNone) {
      // A new section goes at the end, after a blank line.
      if (!doc.lines.empty() && !Trim(doc.lines.back().text).empty()) {
        Insert(doc, doc.lines.size(), "");
      }
      Insert(doc, doc.lines.size(), "[" + std::string(section) + "]");
      Insert(doc, doc.lines.size(), new_line);
      return;
    }
    size_t at = FindKey(doc, header, key);
    if (at != kNone) {
      // Keep the indentation and the spelling of the key as found.
      Line& line = doc.lines[at];
      size_t lead = 0;
      while (lead < line.text.size() && IsBlank(line.text[lead])) ++lead;
      line.text = line.text.substr(0, lead) + line.name + "=" + std::string(value);
      Classify(line);
      return;
    }
    // A new key goes after the last non-blank line of its section, so that
    // blank lines separating sections stay where they are.
    size_t end = SectionEnd(doc, header);
    size_t last = header;
    for (size_t i = header + 1; i < end; ++i) {
      if (!Trim(doc.lines[i].text).empty()) last = i;
    }
    Insert(doc, last + 1, new_line);
  });
}

void IniFile::WriteInteger(std::string_view section, std::string_view key, int value) {
  WriteString(section, key, std::to_string(value));
}

void IniFile::WriteBool(std::string_view section, std::string_view key, bool value) {
  WriteString(section, key, value ? "1" : "0");
}

void IniFile::DeleteKey(std::string_view section, std::string_view key) {
  section = Trim(section);
  key = Trim(key);
  Modify([&](Document& doc) {
    size_t header = FindSection(doc, section);
    if (header == kNone) return;
    size_t end = SectionEnd(doc, header);
    for (size_t i = end; i-- > header + 1;) {
      if (doc.lines[i].kind == Kind::kKey && EqualsNoCase(doc.lines[i].name, key)) {
        doc.lines.erase(doc.lines.begin() + static_cast<ptrdiff_t>(i));
      }
    }
  });
}

void IniFile::EraseSection(std::string_view section) {
  section = Trim(section);
  Modify([&](Document& doc) {
    for (size_t header = FindSection(doc, section); header != kNone;
         header = FindSection(doc, section)) {
      size_t end = SectionEnd(doc, header);
      doc.lines.erase(doc.lines.begin() + static_cast<ptrdiff_t>(header),
                      doc.lines.begin() + static_cast<ptrdiff_t>(end));
    }
  });
}

bool IniFile::SectionExists(std::string_view section) const {
  std::shared_ptr<const Document> current = cache_->Get(path_);
  const Document& doc = *current;
  return FindSection(doc, Trim(section)) != kNone;
}

bool IniFile::ValueExists(std::string_view section, std::string_view key) const {
  std::shared_ptr<const Document> current = cache_->Get(path_);
  const Document& doc = *current;
  return FindValue(doc, section, key) != nullptr;
}

std::vector<std::string> IniFile::ReadSection(std::string_view section) const {
  std::shared_ptr<const Document> current = cache_->Get(path_);
  const Document& doc = *current;
  std::vector<std::string> keys;
  size_t header = FindSection(doc, Trim(section));
  if (header == kNone) return keys;
  size_t end = SectionEnd(doc, header);
  for (size_t i = header + 1; i < end; ++i) {
    const Line& line = doc.lines[i];
    if (line.kind != Kind::kKey) continue;
    bool seen = false;
    for (const std::string& k : keys) seen = seen || EqualsNoCase(k, line.name);
    if (!seen) keys.push_back(line.name);
  }
  return keys;
}

std::vector<std::string> IniFile::ReadSections() const {
  std::shared_ptr<const Document> current = cache_->Get(path_);
  const Document& doc = *current;
  std::vector<std::string> sections;
  for (const Line& line : doc.lines) {
    if (line.kind != Kind::kSection) continue;
    bool seen = false;
    for (const std::string& s : sections) seen = seen || EqualsNoCase(s, line.name);
    if (!seen) sections.push_back(line.name);
  }
  return sections;
}

}  // namespace velt
