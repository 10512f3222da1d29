#include "service/models.h"

#include <curl/curl.h>
#include <strings.h>

#include <cstdio>

#include <string>
#include <unordered_set>
#include <vector>

#include "base/json.h"
#include "base/lines.h"
#include "base/redact.h"
#include "base/text.h"
#include "base/url.h"

namespace pq {

namespace {

constexpr size_t kBodyLimit = 1 << 20;  // 1 MiB; one byte more is "invalid"
// The service knows its clients by Quill's own agent, so the version here is
// the pinned Quill release's, not this program's.
constexpr const char* kUserAgent = "User-Agent: quill_cli_rs/0.157.0 (PineLark setup)";

Access outcome(AccessKind kind) { return Access{false, kind, {}}; }

// The classic JSON rules read invalid UTF-8 inside strings as U+FFFD rather
// than refusing the document, so one bad identifier drops only itself.
// Surrogates, overlong forms and values above U+10FFFF count as invalid.
std::string replaceInvalidUTF8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size();) {
    UTF8Char ch = decodeUTF8(in, i);
    if (ch.Length > 0) {
      out.append(in.substr(i, ch.Length));
      i += ch.Length;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

struct Exchange {
  CURL* handle = nullptr;
  bool headersDone = false;  // the final (non-1xx) response's headers arrived
  long status = 0;           // its status
  bool overflow = false;
  std::string body;
  std::string location;  // of the answer being read
  TransferTrace trace;
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  ex->trace.Phase = TransferPhase::Headers;
  if (line.starts_with("HTTP/")) ex->location.clear();
  if (line.size() >= 9 && strncasecmp(line.data(), "location:", 9) == 0)
    ex->location = std::string(trimSpace(line.substr(9)));
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(ex->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200) {
      ex->headersDone = true;
      ex->status = status;
      ex->trace.Status = status;
      ex->trace.Phase = TransferPhase::Body;
      // Any other status decides the kind by itself: stop here rather than
      // wait for a body that is never used and may never come.
      if (status != 200) {
        ex->trace.OwnStop = true;
        if (status >= 300 && status < 400) ex->trace.Location = ex->location;
        return 0;
      }
    }
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  long status = 0;
  curl_easy_getinfo(ex->handle, CURLINFO_RESPONSE_CODE, &status);
  // Only a 200 body is ever used; any other is left unread.
  if (status != 200) return 0;
  size_t len = size * n;
  if (ex->body.size() + len > kBodyLimit) {
    ex->overflow = true;
    return 0;
  }
  ex->body.append(data, len);
  return len;
}

Access classify(const Exchange& ex, CURLcode rc);

}  // namespace

ModelClient modelClient(const ModelClientOptions& options) {
  ensureCurl();
  ModelClient client(curl_easy_init());
  if (!client) return client;
  CURL* h = client.get();
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  // The limit rides along for the report of a time-out.
  curl_easy_setopt(h, CURLOPT_PRIVATE, reinterpret_cast<void*>(static_cast<intptr_t>(options.timeout.count())));
  // A 3xx is the final answer, so the key never reaches a redirect target.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  // The proxy's own "200 Connection established" must not count as the
  // service's answer.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  applyTrust(h);
  return client;
}

Access requestModels(ModelClient& client, std::string_view target, std::string_view key) {
  // The key travels over verified TLS only; a plain-text address is not a
  // request this check will make.
  auto parts = parseAbsoluteURL(target);
  if (!parts || !equalFoldASCII(parts->Scheme, "https")) return outcome(AccessKind::Address);
  // A line break in the key would split the header into a second one.
  if (hasLineBreakOrNul(key)) return outcome(AccessKind::Address);
  if (!client) return outcome(AccessKind::Network);
  // Whatever the exchange's details repeat of the key never reaches a report.
  addSecret(key);
  CURL* h = client.get();

  std::string url(target);
  std::string auth = "Authorization: Bearer " + std::string(key);
  curl_slist* raw = nullptr;
  for (const char* line : {auth.c_str(), "Accept: application/json", kUserAgent}) {
    curl_slist* next = curl_slist_append(raw, line);
    if (next == nullptr) {
      curl_slist_free_all(raw);
      return outcome(AccessKind::Address);
    }
    raw = next;
  }
  CurlList headers(raw);

  Exchange ex;
  ex.handle = h;
  char errorBuffer[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  traceTransfer(h, ex.trace);
  CURLcode rc = curl_easy_perform(h);
  // The handle keeps pointers to these; drop them before they go away.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  untraceTransfer(h);
  Access failed = classify(ex, rc);
  if (failed.Kind == AccessKind::Address || failed.Kind == AccessKind::Ok) return failed;
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    void* limit = nullptr;
    curl_easy_getinfo(h, CURLINFO_PRIVATE, &limit);
    ex.trace.TimeLimit = "超过 " + secondsText(std::chrono::milliseconds(reinterpret_cast<intptr_t>(limit))) + " 秒的总时间限制";
  }
  if (failed.Kind == AccessKind::Invalid && ex.overflow) {
    ex.trace.Cause = "模型列表超过 1 MiB，本程序停止接收";
    ex.trace.OwnStop = true;
  } else if (failed.Kind == AccessKind::Invalid && rc == CURLE_OK) {
    char* type = nullptr;
    curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &type);
    ex.trace.Cause = "不是模型列表：内容类型 " + std::string(type != nullptr ? type : "（未说明）") + "，开头：" +
                     bodyPreview(ex.body);
  }
  failed.Detail = transferDetail(h, rc, errorBuffer, ex.trace);
  return failed;
}

namespace {

// The kind of a finished exchange; for a readable 200, the decoded listing.
Access classify(const Exchange& ex, CURLcode rc) {
  if (rc == CURLE_URL_MALFORMAT) return outcome(AccessKind::Address);
  if (!ex.headersDone) return outcome(AccessKind::Network);
  switch (ex.status) {
    case 200:
      break;
    case 401:
      return outcome(AccessKind::Key);
    case 403:
      return outcome(AccessKind::Permission);
    case 404:
      return outcome(AccessKind::Unsupported);
    case 429:
      return outcome(AccessKind::Limit);
    default:
      return outcome(ex.status >= 300 && ex.status <= 399 ? AccessKind::Redirect : AccessKind::Network);
  }
  if (rc != CURLE_OK || ex.overflow) return outcome(AccessKind::Invalid);
  return decodeModelListing(ex.body);
}

}  // namespace

Access checkAccess(std::string_view base, std::string_view key, const ModelClientOptions& options) {
  ModelClient client = modelClient(options);
  return requestModels(client, std::string(base) + "/v1/models", key);
}

namespace {

// Walks a listing once, without building it: only "data" members of the top
// object, their elements and the "id" members of those are looked at, and
// everything else is checked for form and skipped. A tree of the document
// (a DOM, or nlohmann's callback parser used for a depth bound) costs time
// per container that grows with the document: a 1 MiB list of empty
// objects took over a minute.
//
// The classic rules, in document order: every member matching "data" in
// any letter case is decoded in turn (null clears the list, the last one
// wins, a type error in any of them spoils the listing), and so is every
// "id" member of an element.
class ListingReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  enum class Outcome { Reading, Null, Invalid };

  Outcome outcome() const { return outcome_; }
  std::vector<std::string>& ids() { return ids_; }

  bool null() override {
    if (skip_ > 0) return true;
    switch (at_) {
      case At::Root:
        outcome_ = Outcome::Null;
        return true;
      case At::Top:
        if (matched_) ids_.clear();
        return true;
      case At::Data:
        ids_.emplace_back();  // an element without "id"
        return true;
      case At::Element:
        return true;  // leaves the id as it was
    }
    return true;
  }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return scalar(); }
  bool string(string_t& s) override {
    if (skip_ > 0) return true;
    if (at_ == At::Element && matched_) {
      id_ = std::move(s);
      return true;
    }
    return scalar();
  }

  bool key(string_t& k) override {
    if (skip_ > 0) return true;
    if (at_ == At::Top) matched_ = equalFoldASCII(k, "data");
    if (at_ == At::Element) matched_ = equalFoldASCII(k, "id");
    return true;
  }

  bool start_object(std::size_t) override {
    if (!deeper()) return false;
    if (skip_ > 0) return ++skip_, true;
    switch (at_) {
      case At::Root:
        at_ = At::Top;
        matched_ = false;
        return true;
      case At::Data:
        at_ = At::Element;
        matched_ = false;
        id_.clear();
        return true;
      case At::Top:
      case At::Element:
        return skipOrRefuse();
    }
    return true;
  }
  bool end_object() override {
    --depth_;
    if (skip_ > 0) return --skip_, true;
    if (at_ == At::Element) {
      ids_.push_back(std::move(id_));
      at_ = At::Data;
    }
    return true;
  }
  bool start_array(std::size_t) override {
    if (!deeper()) return false;
    if (skip_ > 0) return ++skip_, true;
    if (at_ == At::Top && matched_) {
      ids_.clear();
      at_ = At::Data;
      return true;
    }
    if (at_ == At::Top || at_ == At::Element) return skipOrRefuse();
    return refuse();  // an array at the top, or as an element of "data"
  }
  bool end_array() override {
    --depth_;
    if (skip_ > 0) return --skip_, true;
    at_ = At::Top;
    matched_ = false;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return refuse(); }

 private:
  // Root: before the top value; Top: in the top object; Data: in a "data"
  // array; Element: in one of its objects.
  enum class At { Root, Top, Data, Element };

  bool refuse() {
    outcome_ = Outcome::Invalid;
    return false;
  }
  // The same bound as every parse of outside JSON.
  bool deeper() {
    if (depth_ >= json::kMaxDepth) return refuse();
    ++depth_;
    return true;
  }
  // A value that is not null, an object or an array.
  bool scalar() {
    if (skip_ > 0) return true;
    if (at_ == At::Root || at_ == At::Data || matched_) return refuse();
    return true;
  }
  // A container where only a skipped value may stand.
  bool skipOrRefuse() {
    if (matched_) return refuse();
    ++skip_;
    return true;
  }

  At at_ = At::Root;
  bool matched_ = false;  // the current member's name is the one read at this level
  int depth_ = 0;
  int skip_ = 0;  // containers open inside a skipped value
  std::string id_;
  std::vector<std::string> ids_;
  Outcome outcome_ = Outcome::Reading;
};

}  // namespace

Access decodeModelListing(std::string_view body) {
  // nlohmann skips a leading BOM; the classic rules refuse it.
  if (startsWith(body, "\xEF\xBB\xBF")) return outcome(AccessKind::Invalid);
  const std::string text = replaceInvalidUTF8(body);
  std::string buffer;
  const std::string_view input = json::classicText(text, buffer);
  ListingReader reader;
  const bool whole = nlohmann::json::sax_parse(input.begin(), input.end(), &reader);
  if (!whole || reader.outcome() == ListingReader::Outcome::Invalid) return outcome(AccessKind::Invalid);
  if (reader.outcome() == ListingReader::Outcome::Null) return outcome(AccessKind::Empty);

  Access access{true, AccessKind::Ok, {}};
  std::unordered_set<std::string_view> kept;
  auto& ids = reader.ids();
  for (auto& id : ids) {
    if (idPattern(id) && kept.insert(id).second) access.Models.push_back(id);
  }
  if (access.Models.empty()) return outcome(AccessKind::Empty);
  return access;
}

}  // namespace pq
