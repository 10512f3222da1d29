#include "ui/keys.h"

namespace pq {

namespace {

constexpr char kEsc = '\x1b';
// A control sequence longer than this is not one a terminal sends for a key.
constexpr size_t kMaxSequence = 32;

enum class Parse { Incomplete, Done, Overlong };

bool isFinal(unsigned char c) { return c >= 0x40 && c <= 0x7e; }
bool isParameter(unsigned char c) { return c >= 0x20 && c <= 0x3f; }

// The key of a sequence without parameters (CSI or SS3 and one letter).
std::string letterKey(char final) {
  switch (final) {
    case 'A':
      return "up";
    case 'B':
      return "down";
    case 'C':
      return "right";
    case 'D':
      return "left";
    case 'H':
      return "home";
    case 'F':
      return "end";
  }
  return "";
}

// The key of "CSI number ~": terminals disagree on Home and End.
std::string tildeKey(std::string_view number) {
  if (number == "1" || number == "7") return "home";
  if (number == "4" || number == "8") return "end";
  if (number == "5") return "pgup";
  if (number == "6") return "pgdown";
  return "";
}

std::string controlName(unsigned char c) {
  switch (c) {
    case '\r':
    case '\n':
      return "enter";
    case '\t':
      return "tab";
    case 0x7f:
    case 0x08:
      return "backspace";
    case 0x00:
      return "ctrl+@";
  }
  if (c < 0x20) return std::string("ctrl+") + static_cast<char>('a' + c - 1);
  return "";
}

// The length of the UTF-8 sequence that starts with `c` (1 for a stray byte).
size_t utf8Length(unsigned char c) {
  if (c >= 0xf0 && c <= 0xf4) return 4;
  if (c >= 0xe0) return c <= 0xef ? 3 : 1;
  if (c >= 0xc2) return 2;
  return 1;
}

// Decodes an escape sequence at the start of `s`: how many bytes it takes
// and the key it names ("" for one that is swallowed).
Parse escape(std::string_view s, size_t& used, std::string& name) {
  if (s.size() < 2) return Parse::Incomplete;
  unsigned char second = static_cast<unsigned char>(s[1]);
  if (second == '[') {
    for (size_t i = 2; i < s.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (isFinal(c) && !(i == 2 && c == '[')) {
        used = i + 1;
        if (i == 2)
          name = letterKey(static_cast<char>(c));
        else
          name = c == '~' ? tildeKey(s.substr(2, i - 2)) : "";
        return Parse::Done;
      }
      if (!isParameter(c) && !(i == 2 && c == '[')) {
        // Broken sequence: drop what came before the stray byte.
        used = i;
        name = "";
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
    name = letterKey(s[2]);
    return Parse::Done;
  }
  if (second == kEsc) {
    // Esc pressed twice: the first one stands alone.
    used = 1;
    name = "esc";
    return Parse::Done;
  }
  // Esc followed by an ordinary key is that key with Alt.
  size_t len = second < 0x80 ? 1 : utf8Length(second);
  if (s.size() < 1 + len) return Parse::Incomplete;
  used = 1 + len;
  std::string inner = second < 0x20 || second == 0x7f ? controlName(second) : std::string(s.substr(1, len));
  name = "alt+" + inner;
  return Parse::Done;
}

}  // namespace

std::vector<std::string> KeyDecoder::feed(std::string_view bytes) {
  buf_.append(bytes);
  std::vector<std::string> keys;
  std::string text;  // printable characters that arrived together
  auto flushText = [&] {
    if (!text.empty()) keys.push_back(std::move(text));
    text.clear();
  };
  size_t pos = 0;
  while (pos < buf_.size()) {
    std::string_view rest(buf_.data() + pos, buf_.size() - pos);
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
      std::string name;
      Parse parsed = escape(rest, used, name);
      if (parsed == Parse::Incomplete) break;
      discarding_ = parsed == Parse::Overlong;
      flushText();
      if (!name.empty()) keys.push_back(name);
      pos += used;
    } else if (c < 0x20 || c == 0x7f) {
      flushText();
      keys.push_back(controlName(c));
      ++pos;
    } else {
      size_t len = utf8Length(c);
      if (rest.size() < len) break;
      // Pasted text arrives in one read and counts as one key, so a pasted
      // "q" or "j" inside it neither cancels nor moves the highlight.
      text.append(rest.substr(0, len));
      pos += len;
    }
  }
  flushText();
  buf_.erase(0, pos);
  return keys;
}

std::vector<std::string> KeyDecoder::expire() {
  std::vector<std::string> keys;
  if (buf_ == std::string(1, kEsc)) keys.push_back("esc");
  buf_.clear();
  discarding_ = false;
  return keys;
}

}  // namespace pq
