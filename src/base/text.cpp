#include "base/text.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace pq {

bool isAbsolute(std::string_view path) { return !path.empty() && path[0] == '/'; }

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

std::string joinPath(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += '/';
    out += p;
  }
  if (out.empty()) return "";
  return cleanPath(out);
}

Result<std::string> workingDirectory() {
  std::unique_ptr<char, void (*)(void*)> cwd(::getcwd(nullptr, 0), ::free);
  if (cwd) return std::string(cwd.get());
  const int err = errno;
  // Deeper than the system's path limit: the shell's PWD, when it still
  // names this very directory, is the answer.
  const char* pwd = std::getenv("PWD");
  struct stat here, there;
  if ((err == ENAMETOOLONG || err == ERANGE) && pwd != nullptr && isAbsolute(pwd) && ::stat(".", &here) == 0 &&
      ::stat(pwd, &there) == 0 && here.st_dev == there.st_dev && here.st_ino == there.st_ino)
    return std::string(pwd);
  const std::string named = pwd != nullptr && isAbsolute(pwd) ? std::string(pwd) + " " : "";
  if (err == ENOENT) return fail("当前工作目录 " + named + "已不存在（可能已被删除），请换到一个存在的目录后重新运行");
  return fail(wrapError("无法确定当前工作目录 " + named + "：", osError(err)));
}

Result<std::string> absolutePath(std::string_view path) {
  if (isAbsolute(path)) return cleanPath(path);
  auto cwd = workingDirectory();
  if (!cwd) return fail(cwd.error());
  return joinPath({*cwd, path});
}

UTF8Char decodeUTF8(std::string_view text, size_t at) {
  const auto c = static_cast<unsigned char>(text[at]);
  if (c < 0x80) return {c, 1};
  // The length of the sequence, and the smallest code point it may hold,
  // so overlong forms are refused.
  size_t n;
  char32_t cp, min;
  if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return {};
  }
  if (n > text.size() - at) return {};
  for (size_t k = 1; k < n; ++k) {
    const auto cc = static_cast<unsigned char>(text[at + k]);
    if ((cc & 0xC0) != 0x80) return {};
    cp = (cp << 6) | (cc & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
  return {cp, n};
}

bool validUTF8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    UTF8Char ch = decodeUTF8(text, i);
    if (ch.Length == 0) return false;
    i += ch.Length;
  }
  return true;
}

bool unfinishedUTF8(std::string_view text) {
  if (text.empty() || text.size() >= 4) return false;
  // The missing bytes filled in with the smallest and with the largest
  // continuation byte give the lowest and the highest character the bytes
  // could still become; one of the two is valid exactly when some ending
  // is (the ranges a lead byte opens each touch a valid end).
  for (char fill : {'\x80', '\xBF'}) {
    std::string whole(text);
    whole.resize(4, fill);
    if (decodeUTF8(whole, 0).Length > text.size()) return true;
  }
  return false;
}

void dropLastChar(std::string& text) {
  if (text.empty()) return;
  // A character is at most four bytes: the lead byte whose character ends
  // exactly at the end of the text.
  for (size_t back = 2; back <= 4 && back <= text.size(); ++back) {
    if (decodeUTF8(text, text.size() - back).Length == back) {
      text.resize(text.size() - back);
      return;
    }
  }
  text.pop_back();
}

bool plainPathText(std::string_view path) {
  for (size_t i = 0; i < path.size();) {
    UTF8Char ch = decodeUTF8(path, i);
    if (ch.Length == 0) return false;
    // C0 and C1 control characters and DEL.
    if (ch.CodePoint < 0x20 || (ch.CodePoint >= 0x7F && ch.CodePoint <= 0x9F)) return false;
    i += ch.Length;
  }
  return true;
}

std::string shellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trimSpace(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && isSpace(text[b])) ++b;
  while (e > b && isSpace(text[e - 1])) --e;
  return text.substr(b, e - b);
}

namespace {

// White_Space in UTF-8, the ASCII ones first.
constexpr std::string_view kUnicodeSpaces[] = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

}  // namespace

std::string_view trimUnicodeSpace(std::string_view s) {
  for (bool again = true; again;) {
    again = false;
    for (std::string_view sp : kUnicodeSpaces) {
      if (startsWith(s, sp)) {
        s.remove_prefix(sp.size());
        again = true;
      }
      if (endsWith(s, sp)) {
        s.remove_suffix(sp.size());
        again = true;
      }
    }
  }
  return s;
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> out;
  size_t i = 0;
  while (true) {
    size_t j = text.find(sep, i);
    if (j == std::string_view::npos) {
      out.emplace_back(text.substr(i));
      return out;
    }
    out.emplace_back(text.substr(i, j - i));
    i = j + 1;
  }
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

static bool isAlnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool idPattern(std::string_view id) {
  if (id.empty() || id.size() > 128 || !isAlnum(id[0])) return false;
  for (char c : id.substr(1)) {
    if (!isAlnum(c) && c != '.' && c != '_' && c != ':' && c != '/' && c != '-') return false;
  }
  return true;
}

size_t findWholeLine(std::string_view text, std::string_view line, size_t from) {
  for (size_t pos = text.find(line, from); pos != std::string_view::npos; pos = text.find(line, pos + 1)) {
    const size_t after = pos + line.size();
    const bool starts = pos == 0 || text[pos - 1] == '\n';
    const bool ends = after == text.size() || text[after] == '\n' ||
                      (text[after] == '\r' && (after + 1 == text.size() || text[after + 1] == '\n'));
    if (starts && ends) return pos;
  }
  return std::string_view::npos;
}

}  // namespace pq
