#include "base/json.h"

#include <algorithm>
#include <cstdint>

#include "base/text.h"

namespace pq::json {

namespace {

Error malformed() { return newError("JSON 格式不正确"); }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The code unit of a "\uXXXX" escape at `at`, or -1.
long escapeAt(std::string_view t, size_t at) {
  if (at + 6 > t.size() || t[at] != '\\' || t[at + 1] != 'u') return -1;
  long v = 0;
  for (size_t k = at + 2; k < at + 6; ++k) {
    const char c = t[k];
    const int h = isDigit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// The length of the JSON number at `at` (as far as it follows the grammar;
// whatever follows is left to the parser to refuse).
size_t numberLength(std::string_view t, size_t at) {
  size_t p = at;
  auto digits = [&] {
    const size_t from = p;
    while (p < t.size() && isDigit(t[p])) ++p;
    return p > from;
  };
  if (p < t.size() && t[p] == '-') ++p;
  if (p < t.size() && t[p] == '0') {
    ++p;
  } else if (!digits()) {
    return 0;
  }
  if (p + 1 < t.size() && t[p] == '.' && isDigit(t[p + 1])) {
    ++p;
    digits();
  }
  if (p < t.size() && (t[p] == 'e' || t[p] == 'E')) {
    size_t q = p + 1;
    if (q < t.size() && (t[q] == '+' || t[q] == '-')) ++q;
    if (q < t.size() && isDigit(t[q])) {
      p = q;
      digits();
    }
  }
  return p - at;
}

// Whether a well-formed JSON number lies beyond the range of a double. The
// power of ten of its first significant digit decides, except at 10^308,
// where its digits are compared with the halfway point between the largest
// double and 2^1024, from which on a correctly rounded read gives infinity.
bool overflows(std::string_view num) {
  static constexpr std::string_view kHalfway =
      "179769313486231580793728971405303415079934132710037826936173778980444968292764750946649017977587207096330286416"
      "692887910946555547851940402630657488671505820681908902000708383676273854845817711531764475730270069855571366959"
      "622842914819860834936475292719074168444365510704342711559699508093042880177904174497792";
  std::string significant;  // the digits from the first non-zero one, without the point
  int64_t intDigits = 0, lead = 0;
  size_t p = num.starts_with('-') ? 1 : 0;
  for (; p < num.size() && isDigit(num[p]); ++p, ++intDigits) {
    if (significant.empty() && num[p] == '0') continue;
    if (significant.empty()) lead = -intDigits;  // completed below, once the count is known
    if (significant.size() <= kHalfway.size()) significant += num[p];
  }
  if (!significant.empty()) lead += intDigits - 1;
  if (p < num.size() && num[p] == '.') {
    ++p;
    for (int64_t k = 1; p < num.size() && isDigit(num[p]); ++p, ++k) {
      if (significant.empty() && num[p] == '0') continue;
      if (significant.empty()) lead = -k;
      if (significant.size() <= kHalfway.size()) significant += num[p];
    }
  }
  if (significant.empty()) return false;  // zero
  int64_t exp = 0;
  if (p < num.size() && (num[p] == 'e' || num[p] == 'E')) {
    ++p;
    const bool negative = p < num.size() && num[p] == '-';
    if (p < num.size() && (num[p] == '+' || num[p] == '-')) ++p;
    for (; p < num.size() && isDigit(num[p]); ++p) exp = std::min<int64_t>(exp * 10 + (num[p] - '0'), 1000000000);
    if (negative) exp = -exp;
  }
  if (lead + exp != 308) return lead + exp > 308;
  // Same power of ten: digit strings compare as the numbers do.
  const size_t width = std::max(significant.size(), kHalfway.size());
  significant.resize(width, '0');
  return significant >= std::string(kHalfway) + std::string(width - kHalfway.size(), '0');
}

}  // namespace

std::string_view classicText(std::string_view text, std::string& buffer) {
  size_t copied = 0;
  auto replace = [&](size_t at, size_t len, std::string_view with) {
    buffer.append(text.substr(copied, at - copied));
    buffer.append(with);
    copied = at + len;
  };
  bool inString = false;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (inString) {
      if (c == '"') {
        inString = false;
      } else if (c == '\\') {
        const long unit = escapeAt(text, i);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          const long low = escapeAt(text, i + 6);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            i += 12;
            continue;
          }
        }
        if (unit >= 0xD800 && unit <= 0xDFFF) {
          replace(i, 6, "\\ufffd");
          i += 6;
          continue;
        }
        ++i;  // the escaped character is skipped below
      }
      ++i;
    } else if (c == '"') {
      inString = true;
      ++i;
    } else if (c == '-' || isDigit(c)) {
      const size_t len = numberLength(text, i);
      if (overflows(text.substr(i, len))) replace(i, len, c == '-' ? "-1e308" : "1e308");
      i += std::max<size_t>(len, 1);
    } else {
      ++i;
    }
  }
  if (copied == 0) return text;
  buffer.append(text.substr(copied));
  return buffer;
}

Result<Value> parse(std::string_view text) {
  // nlohmann skips a leading BOM; the classic rules refuse it.
  if (startsWith(text, "\xEF\xBB\xBF")) return fail(malformed());
  std::string buffer;
  const std::string_view input = classicText(text, buffer);
  // A container that starts beyond the bound is dropped at once, so the
  // tree never grows deeper; the document is then refused as a whole.
  bool tooDeep = false;
  auto bound = [&tooDeep](int depth, Value::parse_event_t event, Value&) {
    if (depth < kMaxDepth) return true;
    if (event != Value::parse_event_t::object_start && event != Value::parse_event_t::array_start) return true;
    tooDeep = true;
    return false;
  };
  Value v = Value::parse(input.begin(), input.end(), bound, false);
  if (tooDeep || v.is_discarded()) return fail(malformed());
  return v;  // moved: copying a tree recurses once per level
}

std::string dump(const Value& value, int indent) {
  std::string raw = value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

const Value* member(const Value& object, std::string_view field) {
  const auto all = members(object, field);
  return all.empty() ? nullptr : all.back();
}

std::vector<const Value*> members(const Value& object, std::string_view field) {
  std::vector<const Value*> found;
  if (!object.is_object()) return found;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (equalFoldASCII(it.key(), field)) found.push_back(&it.value());
  }
  return found;
}

Status readText(const Value& object, std::string_view field, std::string& out) {
  for (const Value* m : members(object, field)) {
    if (m->is_null()) continue;
    if (!m->is_string()) return fail(malformed());
    out = m->get<std::string>();
  }
  return {};
}

std::string encodeState(const State& s, int indent) {
  Value v = Value::object();
  v["Profile"] = s.Profile;
  v["Executable"] = s.Executable;
  v["QuillHome"] = s.QuillHome;
  v["Workspace"] = s.Workspace;
  v["KeyFile"] = s.KeyFile;
  return dump(v, indent);
}

Result<State> decodeState(std::string_view text) {
  auto v = parse(text);
  if (!v) return fail(v.error());
  State s;
  if (v->is_null()) return s;
  if (!v->is_object()) return fail(malformed());
  for (auto [name, field] : {std::pair{"Profile", &s.Profile},
                             {"Executable", &s.Executable},
                             {"QuillHome", &s.QuillHome},
                             {"Workspace", &s.Workspace},
                             {"KeyFile", &s.KeyFile}}) {
    if (auto st = readText(*v, name, *field); !st) return fail(st.error());
  }
  return s;
}

}  // namespace pq::json
