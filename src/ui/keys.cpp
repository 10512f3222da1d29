#include "ui/keys.h"

#include <algorithm>

#include "base/text.h"

namespace pq {

namespace {

constexpr char kEsc = '\x1b';
constexpr std::string_view kPasteEnd = "\x1b[201~";

enum class Parse { Incomplete, Done, Overlong, PasteStart };

bool isFinal(unsigned char c) { return c >= 0x40 && c <= 0x7e; }
bool isParameter(unsigned char c) { return c >= 0x20 && c <= 0x3f; }

// The key of a sequence without parameters (CSI or SS3 and one letter).
Key letterKey(char final) {
  switch (final) {
    case 'A':
      return Key::Up;
    case 'B':
      return Key::Down;
    case 'C':
      return Key::Right;
    case 'D':
      return Key::Left;
    case 'H':
      return Key::Home;
    case 'F':
      return Key::End;
  }
  return Key::Other;
}

// The key of "CSI number ~": terminals disagree on Home and End.
Key tildeKey(std::string_view number) {
  if (number == "1" || number == "7") return Key::Home;
  if (number == "4" || number == "8") return Key::End;
  if (number == "5") return Key::PageUp;
  if (number == "6") return Key::PageDown;
  return Key::Other;
}

Key controlKey(unsigned char c) {
  switch (c) {
    case '\r':
    case '\n':
      return Key::Enter;
    case '\t':
      return Key::Tab;
    case 0x7f:
    case 0x08:
      return Key::Backspace;
    case 0x03:
      return Key::CtrlC;
  }
  return Key::Other;
}

// A character that may be shown as typed text: no control character of
// either set.
bool printable(char32_t c) { return c >= 0x20 && !(c >= 0x7f && c <= 0x9f); }

// Decodes an escape sequence at the start of `s`: how many bytes it takes
// and the key it names.
Parse escape(std::string_view s, size_t& used, Key& key) {
  key = Key::Other;
  if (s.size() < 2) return Parse::Incomplete;
  unsigned char second = static_cast<unsigned char>(s[1]);
  if (second == '[') {
    for (size_t i = 2; i < s.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      // "CSI [ letter" is a function key of the Linux console.
      if (isFinal(c) && !(i == 2 && c == '[')) {
        used = i + 1;
        std::string_view params = s.substr(2, i - 2);
        if (i == 2) key = letterKey(static_cast<char>(c));
        if (c == '~') {
          if (params == "200") return Parse::PasteStart;
          key = tildeKey(params);
        }
        return Parse::Done;
      }
      if (!isParameter(c) && !(i == 2 && c == '[')) {
        // Broken sequence: drop what came before the stray byte.
        used = i;
        return Parse::Done;
      }
      if (i + 1 >= kMaxSequence) {
        used = i + 1;
        return Parse::Overlong;
      }
    }
    return Parse::Incomplete;
  }
  if (second == 'O') {
    if (s.size() < 3) return Parse::Incomplete;
    used = 3;
    key = letterKey(s[2]);
    return Parse::Done;
  }
  if (second == static_cast<unsigned char>(kEsc)) {
    // Esc pressed twice: the first one stands alone.
    used = 1;
    key = Key::Esc;
    return Parse::Done;
  }
  // Esc followed by an ordinary key is that key with Alt, which no menu uses.
  if (second < 0x80) {
    used = 2;
    return Parse::Done;
  }
  UTF8Char c = decodeUTF8(s, 1);
  if (c.Length == 0 && unfinishedUTF8(s.substr(1))) return Parse::Incomplete;
  used = 1 + std::max<size_t>(c.Length, 1);
  return Parse::Done;
}

// How many bytes at the end of `s` could be the start of the paste's end.
size_t endMarkerPrefix(std::string_view s) {
  for (size_t n = std::min(s.size(), kPasteEnd.size() - 1); n > 0; --n)
    if (s.substr(s.size() - n) == kPasteEnd.substr(0, n)) return n;
  return 0;
}

}  // namespace

void KeyDecoder::keepPasted(std::string_view bytes) {
  const size_t room = kMaxPaste - std::min(kMaxPaste, paste_.size());
  paste_.append(bytes.substr(0, room));
}

KeyMsg KeyDecoder::pasted() {
  // Line ends, tabs and other control characters of the pasted text are
  // dropped; so is a character cut at the size limit.
  std::string text;
  std::string_view rest = paste_;
  while (!rest.empty()) {
    UTF8Char c = decodeUTF8(rest, 0);
    if (c.Length > 0 && printable(c.CodePoint)) text.append(rest.substr(0, c.Length));
    rest.remove_prefix(std::max<size_t>(c.Length, 1));
  }
  paste_.clear();
  pasting_ = false;
  return KeyMsg{.Type = Key::Paste, .Text = std::move(text)};
}

std::vector<KeyMsg> KeyDecoder::feed(std::string_view bytes) {
  buf_.append(bytes);
  std::vector<KeyMsg> keys;
  size_t pos = 0;
  while (pos < buf_.size()) {
    std::string_view rest(buf_.data() + pos, buf_.size() - pos);
    if (pasting_) {
      size_t end = rest.find(kPasteEnd);
      if (end == std::string_view::npos) {
        const size_t keep = endMarkerPrefix(rest);
        keepPasted(rest.substr(0, rest.size() - keep));
        pos += rest.size() - keep;
        break;
      }
      keepPasted(rest.substr(0, end));
      pos += end + kPasteEnd.size();
      keys.push_back(pasted());
      continue;
    }
    unsigned char c = static_cast<unsigned char>(rest[0]);
    if (discarding_) {
      // The rest of an overlong sequence, up to its final byte.
      if (isParameter(c)) {
        ++pos;
        continue;
      }
      discarding_ = false;
      if (isFinal(c)) {
        ++pos;
        continue;
      }
    }
    if (c == static_cast<unsigned char>(kEsc)) {
      size_t used = 0;
      Key key;
      Parse parsed = escape(rest, used, key);
      if (parsed == Parse::Incomplete) break;
      discarding_ = parsed == Parse::Overlong;
      pasting_ = parsed == Parse::PasteStart;
      if (key != Key::Other) keys.push_back(KeyMsg{.Type = key});
      pos += used;
    } else if (c < 0x20 || c == 0x7f) {
      Key key = controlKey(c);
      if (key != Key::Other) keys.push_back(KeyMsg{.Type = key});
      ++pos;
    } else {
      UTF8Char ch = decodeUTF8(rest, 0);
      if (ch.Length == 0 && unfinishedUTF8(rest)) break;
      // A byte that starts no character is dropped on its own.
      if (ch.Length > 0 && printable(ch.CodePoint))
        keys.push_back(KeyMsg{.Type = Key::Char, .Text = std::string(rest.substr(0, ch.Length))});
      pos += std::max<size_t>(ch.Length, 1);
    }
  }
  buf_.erase(0, pos);
  return keys;
}

int KeyDecoder::waitMs() const {
  if (pasting_) return kPasteWaitMs;
  if (discarding_) return kEscapeWaitMs;
  if (buf_.empty()) return -1;
  return buf_[0] == kEsc ? kEscapeWaitMs : kCharWaitMs;
}

std::vector<KeyMsg> KeyDecoder::expire() {
  std::vector<KeyMsg> keys;
  if (pasting_) {
    KeyMsg paste = pasted();
    if (!paste.Text.empty()) keys.push_back(std::move(paste));
  } else if (buf_ == std::string(1, kEsc)) {
    keys.push_back(KeyMsg{.Type = Key::Esc});
  }
  buf_.clear();
  discarding_ = false;
  return keys;
}

}  // namespace pq
