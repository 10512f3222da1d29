#include "base/json.h"

#include "base/text.h"

namespace pq::json {

namespace {

Error malformed() { return newError("JSON 格式不正确"); }

}  // namespace

Result<Value> parse(std::string_view text) {
  // nlohmann skips a leading BOM; the classic rules refuse it.
  if (startsWith(text, "\xEF\xBB\xBF")) return fail(malformed());
  Value v = Value::parse(text.begin(), text.end(), nullptr, false);
  if (v.is_discarded()) return fail(malformed());
  return v;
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
  if (!object.is_object()) return nullptr;
  const Value* found = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (equalFoldASCII(it.key(), field)) found = &it.value();
  }
  return found;
}

Status readText(const Value& object, std::string_view field, std::string& out) {
  const Value* m = member(object, field);
  if (m == nullptr || m->is_null()) return {};
  if (!m->is_string()) return fail(malformed());
  out = m->get<std::string>();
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
