#include "configwriter/document.h"


#include <cctype>
#include <cmath>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <locale>
#include <sstream>
#include <vector>

#include "base/build_info.h"
#include "base/lines.h"
#include "base/text.h"
#include "configwriter/files.h"
#include "configwriter/messages.h"

namespace pq::configwriter {

namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

// Far deeper than any real configuration nests. Deeper documents are
// refused as malformed: the parser, the tree's destructor and our writer
// all recurse once per level.
constexpr size_t kMaxDepth = 128;

// A look at the text before the parser sees it: no dotted key or table
// header with more than kMaxDepth parts, and no more than kMaxDepth arrays
// and inline tables inside each other. Strings and comments are skipped,
// so their dots and brackets do not count; numbers are never in a key.
bool nestingWithinLimit(std::string_view s) {
  std::vector<char> open;  // '[' arrays and '{' inline tables
  bool key = true;         // reading a key or header, not a value
  bool header = false;
  size_t parts = 1;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"' || c == '\'') {
      const bool basic = c == '"';
      const std::string_view triple = basic ? "\"\"\"" : "'''";
      if (s.substr(i, 3) == triple) {
        size_t j = i + 3;
        while (j < s.size() && s.substr(j, 3) != triple) j += basic && s[j] == '\\' ? 2 : 1;
        // Up to two more quotes may close the string's own content.
        i = std::min(s.size(), j + 3) - 1;
        while (i + 1 < s.size() && s[i + 1] == c) ++i;
      } else {
        size_t j = i + 1;
        while (j < s.size() && s[j] != c && s[j] != '\n') j += basic && s[j] == '\\' ? 2 : 1;
        i = std::min(j, s.size() - 1);
      }
      continue;
    }
    if (c == '#') {
      while (i + 1 < s.size() && s[i + 1] != '\n') ++i;
      continue;
    }
    if (key) {
      if (c == '.') {
        if (++parts > kMaxDepth) return false;
      } else if (c == '=') {
        key = false;
        parts = 1;
      } else if (c == '[' && open.empty()) {
        header = true;
      } else if (c == ']' && header) {
        header = false;
        parts = 1;
      } else if (c == '}' && !open.empty()) {
        open.pop_back();  // an empty inline table
        key = false;
      } else if (c == '\n') {
        header = false;
        parts = 1;
      }
      continue;
    }
    if (c == '[' || c == '{') {
      open.push_back(c);
      if (open.size() > kMaxDepth) return false;
      if (c == '{') key = true, parts = 1;
    } else if ((c == ']' || c == '}') && !open.empty()) {
      open.pop_back();
    } else if (c == ',' && !open.empty() && open.back() == '{') {
      key = true, parts = 1;
    } else if (c == '\n' && open.empty()) {
      key = true, parts = 1;
    }
  }
  return true;
}

// The parsed tree's depth, found without recursion.
bool depthWithinLimit(const toml::table& root) {
  std::vector<std::pair<const toml::node*, size_t>> pending{{&root, 1}};
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    if (depth > kMaxDepth) return false;
    if (const toml::table* t = node->as_table()) {
      for (const auto& [k, v] : *t)
        if (v.is_table() || v.is_array()) pending.emplace_back(&v, depth + 1);
    } else if (const toml::array* a = node->as_array()) {
      for (const toml::node& e : *a)
        if (e.is_table() || e.is_array()) pending.emplace_back(&e, depth + 1);
    }
  }
  return true;
}

bool bareKey(std::string_view k) {
  if (k.empty()) return false;
  for (unsigned char c : k) {
    if (!std::isalnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

// A literal string cannot hold a quote, a line break or a control character
// (TOML allows only the tab among them).
bool literalAllowed(std::string_view s) {
  for (unsigned char c : s) {
    if (c == '\'' || c == 0x7F || (c < 0x20 && c != '\t')) return false;
  }
  return true;
}

bool isTableArray(const toml::node& v) {
  const toml::array* a = v.as_array();
  if (a == nullptr || a->empty()) return false;
  for (const toml::node& e : *a) {
    if (!e.is_table()) return false;
  }
  return true;
}

bool isSection(const toml::node& v) { return v.is_table() || isTableArray(v); }

class Writer {
 public:
  pq::Result<std::string> run(const toml::table& root) {
    // Every tree we write was read within the limit or built by merge.
    if (!depthWithinLimit(root)) return fail(kMsgMalformed);
    section(root, "", false);
    if (!valid_) return fail("配置文本含有无效的 UTF-8 字符");
    return std::move(out_);
  }

 private:
  void section(const toml::table& t, const std::string& path, bool arrayElement) {
    std::vector<std::pair<std::string_view, const toml::node*>> pairs, sections;
    for (const auto& [k, v] : t) (isSection(v) ? sections : pairs).emplace_back(k.str(), &v);

    // A table holding only sub-tables needs no header: theirs create it.
    if (arrayElement || (!path.empty() && (!pairs.empty() || sections.empty()))) {
      if (!out_.empty()) out_ += '\n';
      out_ += arrayElement ? "[[" + path + "]]\n" : "[" + path + "]\n";
    }
    for (const auto& [k, v] : pairs) {
      out_ += renderKey(k);
      out_ += " = ";
      value(*v, 0);
      out_ += '\n';
    }
    for (const auto& [k, v] : sections) {
      std::string child = path.empty() ? renderKey(k) : path + "." + renderKey(k);
      if (const toml::table* sub = v->as_table()) {
        section(*sub, child, false);
      } else {
        for (const toml::node& e : *v->as_array()) section(*e.as_table(), child, true);
      }
    }
  }

  std::string renderKey(std::string_view k) {
    if (bareKey(k)) return std::string(k);
    std::string saved = std::move(out_);
    out_.clear();
    string(k);
    std::string quoted = std::move(out_);
    out_ = std::move(saved);
    return quoted;
  }

  void string(std::string_view s) {
    if (!validUTF8(s)) valid_ = false;
    if (literalAllowed(s)) {
      out_ += '\'';
      out_ += s;
      out_ += '\'';
      return;
    }
    out_ += '"';
    for (unsigned char c : s) {
      switch (c) {
        case '"':
          out_ += "\\\"";
          break;
        case '\\':
          out_ += "\\\\";
          break;
        case '\b':
          out_ += "\\b";
          break;
        case '\t':
          out_ += "\\t";
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\f':
          out_ += "\\f";
          break;
        case '\r':
          out_ += "\\r";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04X", c);
            out_ += esc;
          } else {
            out_ += static_cast<char>(c);
          }
      }
    }
    out_ += '"';
  }

  template <class T>
  void scalar(const T& v) {
    // A fresh value carries no format flags, so integers come out in decimal.
    std::ostringstream os;
    os.imbue(std::locale::classic());
    os << toml::value<T>(v);
    out_ += os.str();
  }

  void indent(int depth) { out_.append(static_cast<size_t>(depth) * 2, ' '); }

  void value(const toml::node& v, int depth) {
    switch (v.type()) {
      case toml::node_type::string:
        string(v.as_string()->get());
        break;
      case toml::node_type::integer:
        scalar(v.as_integer()->get());
        break;
      case toml::node_type::floating_point:
        scalar(v.as_floating_point()->get());
        break;
      case toml::node_type::boolean:
        out_ += v.as_boolean()->get() ? "true" : "false";
        break;
      case toml::node_type::date:
        scalar(v.as_date()->get());
        break;
      case toml::node_type::time:
        scalar(v.as_time()->get());
        break;
      case toml::node_type::date_time:
        scalar(v.as_date_time()->get());
        break;
      case toml::node_type::array:
        array(*v.as_array(), depth);
        break;
      case toml::node_type::table:
        inlineTable(*v.as_table(), depth);
        break;
      case toml::node_type::none:
        break;
    }
  }

  void array(const toml::array& a, int depth) {
    bool nested = false;
    for (const toml::node& e : a) nested = nested || e.is_table() || e.is_array();
    // Arrays of tables or arrays get one element per line; inside an inline
    // table everything stays on one line.
    if (!nested || inlineDepth_ > 0) {
      out_ += '[';
      bool first = true;
      for (const toml::node& e : a) {
        if (!first) out_ += ", ";
        first = false;
        value(e, depth);
      }
      out_ += ']';
      return;
    }
    out_ += "[\n";
    for (const toml::node& e : a) {
      indent(depth + 1);
      value(e, depth + 1);
      out_ += ",\n";
    }
    indent(depth);
    out_ += ']';
  }

  void inlineTable(const toml::table& t, int depth) {
    if (t.empty()) {
      out_ += "{}";
      return;
    }
    ++inlineDepth_;
    out_ += "{ ";
    bool first = true;
    for (bool tables : {false, true}) {
      for (const auto& [k, v] : t) {
        if (v.is_table() != tables) continue;
        if (!first) out_ += ", ";
        first = false;
        out_ += renderKey(k.str());
        out_ += " = ";
        value(v, depth);
      }
    }
    out_ += " }";
    --inlineDepth_;
  }

  std::string out_;
  bool valid_ = true;
  int inlineDepth_ = 0;
};

}  // namespace

pq::Result<toml::table> parseConfig(std::string_view bytes) {
  if (bytes.size() >= 3 && bytes.substr(0, 3) == kBOM) bytes.remove_prefix(3);
  // The parser would skip a second mark on its own, but a document that
  // starts with U+FEFF after the mark is not TOML.
  if (bytes.substr(0, 3) == kBOM) return fail(kMsgMalformed);
  if (!nestingWithinLimit(bytes)) return fail(kMsgMalformed);
  toml::parse_result parsed = toml::parse(bytes);
  if (!parsed) {
    const auto& where = parsed.error().source().begin;
    // Only the place: the parser's description can quote the text, and
    // the file holds the key.
    return fail(newError(kMsgMalformed, "第 " + std::to_string(where.line) + " 行第 " + std::to_string(where.column) +
                                            " 列不是有效的 TOML"));
  }
  // What the look at the text let through can still combine (a deep header
  // holding deep inline tables); the tree itself is held to the limit.
  if (!depthWithinLimit(parsed.table())) return fail(kMsgMalformed);
  return std::move(parsed).table();
}

pq::Result<ConfigFile> readConfig(const std::string& path) {
  auto bytes = readBytes(path);
  if (!bytes) return fail(keepCause(kMsgReadConfig, bytes.error()));
  if (!*bytes) return ConfigFile{};
  auto document = parseConfig(**bytes);
  if (!document) return fail(document.error());
  return ConfigFile{std::move(*document), std::move(*bytes)};
}


toml::table& merge(toml::table& document, std::string_view base, std::string_view key, std::string_view model) {
  const std::string id = isLineAddress(base) ? "pinelark-openai" : "pinelark-custom";
  document.insert_or_assign("model", std::string(model));
  document.insert_or_assign("model_provider", id);
  document.erase("profile");

  toml::table providers;
  if (toml::table* old = document.get_as<toml::table>("model_providers")) providers = std::move(*old);
  providers.insert_or_assign(id, toml::table{
                                     {"name", "PineLark API"},
                                     {"base_url", std::string(base) + "/v1"},
                                     {"wire_api", "responses"},
                                     {"experimental_bearer_token", std::string(key)},
                                     {"requires_openai_auth", false},
                                 });
  document.insert_or_assign("model_providers", std::move(providers));
  return document;
}

pq::Result<std::string> writeDocument(const toml::table& document) { return Writer().run(document); }

}  // namespace pq::configwriter
