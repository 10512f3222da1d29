#include "runtime/download.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <map>
#include <set>
#include <thread>

#include "base/fd.h"
#include "base/text.h"
#include "support/file_checks.h"
#include "support/loopback_site.h"
#include "support/pattern.h"
#include "support/screen.h"
#include "support/temp_dir.h"
#include "ui/ui.h"

namespace pq {
namespace {

using namespace std::chrono_literals;
using pqtest::Request;
using pqtest::Response;

constexpr const char* kBase = "https://mirror.pinelark.test/docs/downloads/installers/quill-runtime/0.157.0/";
constexpr const char* kInterrupted = "下载中断或文件不完整，可重新下载";
constexpr const char* kConnect = "连接下载地址失败，请检查网络";

// Pseudo-random bytes, so that a flipped byte changes the digest and not just a run of zeros.
std::string payload() {
  std::string p(300000, '\0');
  uint32_t x = 12345;
  for (char& c : p) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 24);
  }
  return p;
}

// Captures what download writes to its console.
class Console {
 public:
  Console()
      : file_(dir_ / "out"),
        fd_(::open(file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)),
        ui_(-1, fd_.get(), false) {}
  UI& ui() { return ui_; }
  std::string text() const { return pqtest::readFile(file_); }
  std::vector<std::string> lines() const {
    auto l = split(text(), '\n');
    if (!l.empty() && l.back().empty()) l.pop_back();
    return l;
  }

 private:
  pqtest::TempDir dir_;
  std::string file_;
  Fd fd_;
  UI ui_;
};

class DownloadTest : public ::testing::Test {
 protected:
  DownloadTest() : body_(payload()), site_([this](const Request& r) { return handle(r); }), env_(site_.useInProcess()) {
    asset_.Name = "quill.tar.gz";
    asset_.URL = std::string(kBase) + asset_.Name;
    asset_.Size = static_cast<int64_t>(body_.size());
    asset_.SHA256 = sha256(body_);
    limits_.Tick = 50ms;
    limits_.Stall = 300ms;
  }

  static std::string sha256(const std::string& data) {
    pqtest::TempDir d;
    pqtest::writeFile(d / "f", data);
    auto h = fileHash(d / "f");
    EXPECT_TRUE(h);
    return h ? *h : "";
  }

  Response handle(const Request& r) {
    std::lock_guard lock(mu_);
    if (handler_) return handler_(r);
    Response resp;
    resp.body = body_;
    return resp;
  }
  void serve(std::function<Response(const Request&)> h) {
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
  }

  Status fetch(TransferContext* ctx = nullptr) {
    TransferContext background;
    return download(ctx != nullptr ? *ctx : background, dest(), console_.ui(), asset_, limits_);
  }
  std::string dest() const { return dir_ / "quill.tar.gz"; }
  std::string partial() const { return dest() + ".partial"; }
  // A partial file holding the beginning of the package, private.
  void expectPrefixKept() const {
    ASSERT_TRUE(pqtest::exists(partial()));
    const std::string kept = pqtest::readFile(partial());
    EXPECT_GT(kept.size(), 0u);
    EXPECT_EQ(pqtest::digestOf(kept), pqtest::digestOf(body_.substr(0, kept.size())));
    EXPECT_EQ(pqtest::fileMode(partial()), 0600);
  }
  int progressLines() const {
    int n = 0;
    for (const auto& l : console_.lines()) n += l.starts_with("已下载 ") ? 1 : 0;
    return n;
  }

  std::string body_;
  std::mutex mu_;
  std::function<Response(const Request&)> handler_;
  pqtest::LoopbackSite site_;
  pqtest::ScopedEnv env_;
  pqtest::TempDir dir_;
  Console console_;
  Asset asset_;
  DownloadLimits limits_;
};

TEST_F(DownloadTest, DeliversTheVerifiedFileWithOnlyItsOwnHeader) {
  for (bool withLength : {true, false}) {
    SCOPED_TRACE(withLength ? "with length" : "without length");
    ::unlink(dest().c_str());
    serve([&](const Request&) {
      Response r;
      r.body = body_;
      r.noContentLength = !withLength;
      return r;
    });
    Status st = fetch();
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(pqtest::fileDigest(dest()), pqtest::digestOf(body_));
    EXPECT_EQ(pqtest::fileMode(dest()), 0600);
    EXPECT_FALSE(pqtest::exists(partial()));
  }
  auto lines = console_.lines();
  EXPECT_EQ(lines.front(), "正在连接主站下载地址……");
  EXPECT_EQ(lines.back(), "下载完成，完整性检查通过。");
  const Request req = site_.server().requests().back();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.path, "/docs/downloads/installers/quill-runtime/0.157.0/quill.tar.gz");
  EXPECT_EQ(req.headerValues("User-Agent"), std::vector<std::string>{"PineLark-Quill-Setup/1.1.1"});
  EXPECT_TRUE(req.headerValues("Accept").empty());
  EXPECT_TRUE(req.headerValues("Authorization").empty());
}

TEST_F(DownloadTest, FailureTable) {
  std::string flipped = body_;
  flipped[1000] ^= 1;
  const std::string big = body_ + "x";
  const std::string small = body_.substr(0, body_.size() - 1);
  const uint64_t size = body_.size();
  const struct {
    const char* name;
    std::function<Response(const Request&)> handler;
    const char* error;
  } cases[] = {
      {"one byte more, no length", [&](const Request&) { return Response{.body = big, .noContentLength = true}; },
       kInterrupted},
      {"one byte less, no length", [&](const Request&) { return Response{.body = small, .noContentLength = true}; },
       kInterrupted},
      {"length right, body cut short", [&](const Request&) { return Response{.body = small, .contentLength = size}; },
       kInterrupted},
      {"length one short", [&](const Request&) { return Response{.body = small}; }, "安装包大小与发布记录不一致"},
      {"length one long", [&](const Request&) { return Response{.body = big}; }, "安装包大小与发布记录不一致"},
      {"wrong digest", [&](const Request&) { return Response{.body = flipped}; }, "安装包校验失败，不会安装该文件"},
      {"not found", [](const Request&) { return Response{.status = 404, .body = "no"}; }, "下载服务返回 HTTP 404"},
      {"server error", [](const Request&) { return Response{.status = 500}; }, "下载服务返回 HTTP 500"},
      {"redirect to http",
       [](const Request&) {
         return Response{.status = 302, .headers = {{"Location", "http://mirror.pinelark.test/x"}}};
       },
       kConnect},
      {"six redirects",
       [](const Request& r) {
         const int n = r.path.starts_with("/r") ? std::stoi(r.path.substr(2)) : 0;
         return Response{.status = 302, .headers = {{"Location", "/r" + std::to_string(n + 1)}}};
       },
       kConnect},
      {"stalled body", [&](const Request&) { return Response{.body = body_, .stallAfter = 1000, .stallFor = 5s}; },
       kInterrupted},
  };
  // The technical cause each one keeps for the diagnostic mode: its first
  // line names the cause, the others are facts that must be there.
  const std::map<std::string, std::vector<std::string>> details = {
      {"one byte more, no length",
       {"内容长于发布记录的 300000 字节，本程序停止接收", "已收到 300001 / 300000 字节", "地址：mirror.pinelark.test:443"}},
      {"one byte less, no length", {"连接在内容收完前正常结束：已收到 299999 / 300000 字节"}},
      {"length right, body cut short", {"接收内容时失败：", "已收到 299999 / 300000 字节", "libcurl："}},
      {"length one short", {"Content-Length 299999，发布记录 300000 字节"}},
      {"length one long", {"Content-Length 300001"}},
      {"wrong digest", {"SHA-256 ", asset_.SHA256}},
      {"not found", {"服务返回 HTTP 404", "HTTP 状态：404", "TLS 证书验证：通过", "代理：经 http://127.0.0.1:"}},
      {"server error", {"服务返回 HTTP 500", "HTTP 状态：500"}},
      {"redirect to http", {"跳转未跟随：", "未跟随的跳转目标：http://mirror.pinelark.test/x", "HTTP 状态：302"}},
      {"six redirects", {"跳转未跟随：", "未跟随的跳转目标：https://mirror.pinelark.test/r6", "CURLcode 47"}},
      {"stalled body", {"超时：超过 0.3 秒没有收到数据（停在：接收内容）"}},
  };
  // A transfer that broke off keeps what arrived for the next attempt; a
  // file that can never be the package is removed.
  const std::set<std::string> keepsPartial = {"one byte less, no length", "length right, body cut short",
                                              "stalled body"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(partial().c_str());
    serve(c.handler);
    Status st = fetch();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.error);
    const std::string& detail = st.error().detail();
    for (const auto& d : details.at(c.name)) EXPECT_NE(detail.find(d), std::string::npos) << detail;
    const bool ownDetail = std::string_view(c.name).starts_with("length one") || c.name == std::string("wrong digest");
    if (!ownDetail) {
      EXPECT_TRUE(detail.starts_with(details.at(c.name)[0])) << detail;
    }
    // Our own stop after the status line is no write failure of the disk.
    EXPECT_EQ(detail.find("CURLcode 23"), std::string::npos) << detail;
    if (keepsPartial.contains(c.name)) {
      expectPrefixKept();
    } else {
      EXPECT_FALSE(pqtest::exists(partial()));
    }
    EXPECT_FALSE(pqtest::exists(dest()));
  }
  EXPECT_FALSE(site_.proxy().contacted("mirror.pinelark.test:80"));
}

TEST_F(DownloadTest, FollowsFiveRedirects) {
  serve([&](const Request& r) {
    const int n = r.path.starts_with("/r") ? std::stoi(r.path.substr(2)) : 0;
    if (n == 5) return Response{.body = body_};
    return Response{.status = 301, .headers = {{"Location", "https://mirror.pinelark.test/r" + std::to_string(n + 1)}}};
  });
  Status st = fetch();
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(site_.server().requests().size(), 6u);
}

// Mirrors commonly send the package from other hosts. Each hop below goes
// to a host name of its own, so every hop opens a new tunnel through the
// proxy, whose "200 Connection established" must not be taken for an answer.
TEST_F(DownloadTest, RedirectsToOtherHostsThroughTheProxy) {
  for (int i = 1; i <= 6; ++i) site_.route("cdn" + std::to_string(i) + ".pinelark.test");
  // "/<mode>/<hops>/<n>": request n of a chain that delivers after <hops> redirects.
  serve([&](const Request& r) {
    char mode[16] = "";
    int hops = 0, n = 0;
    std::sscanf(r.path.c_str(), "/%15[a-z]/%d/%d", mode, &hops, &n);
    if (n >= hops) return Response{.body = body_};
    const std::string next = "/" + std::string(mode) + "/" + std::to_string(hops) + "/" + std::to_string(n + 1);
    const std::string host = "cdn" + std::to_string(n + 1) + ".pinelark.test";
    if (std::string_view(mode) == "close")  // same host, but the connection ends after each 302
      return Response{.status = 302, .headers = {{"Location", next}, {"Connection", "close"}}};
    if (std::string_view(mode) == "plain")
      return Response{.status = 302, .headers = {{"Location", "http://" + host + next}}};
    return Response{.status = 302, .headers = {{"Location", "https://" + host + next}}};
  });
  const struct {
    const char* path;
    const char* error;  // nullptr: delivered
    size_t requests;
    const char* neverContacted;
  } cases[] = {
      {"/hosts/5/0", nullptr, 6, nullptr},
      {"/hosts/6/0", kConnect, 6, "cdn6.pinelark.test"},
      {"/close/3/0", nullptr, 4, nullptr},
      {"/plain/1/0", kConnect, 1, nullptr},  // refused before any request to it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ::unlink(dest().c_str());
    asset_.URL = std::string("https://mirror.pinelark.test") + c.path;
    const size_t before = site_.server().requests().size();
    Status st = fetch();
    if (c.error == nullptr) {
      ASSERT_TRUE(st) << st.error().text();
      EXPECT_EQ(pqtest::fileDigest(dest()), pqtest::digestOf(body_));
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.error);
      EXPECT_FALSE(pqtest::exists(dest()));
    }
    EXPECT_FALSE(pqtest::exists(partial()));
    EXPECT_EQ(site_.server().requests().size() - before, c.requests);
    if (c.neverContacted != nullptr) {
      EXPECT_FALSE(site_.proxy().contacted(c.neverContacted));
    }
  }
  for (int i = 1; i <= 5; ++i) EXPECT_TRUE(site_.proxy().contacted("cdn" + std::to_string(i) + ".pinelark.test"));
}

// Setting up the connection (the proxy's tunnel included) and the TLS
// handshake each have a limit of their own: a slow proxy followed by a slow
// handshake is fine as long as neither is over its own limit.
TEST_F(DownloadTest, ConnectionAndHandshakeHaveLimitsOfTheirOwn) {
  const struct {
    const char* name;
    std::chrono::milliseconds connect, handshake, proxyDelay, tlsDelay;
    const char* error;  // nullptr: delivered
    const char* cause;  // the first diagnostic line
  } cases[] = {
      {"both slow, each within its limit", 2000ms, 2000ms, 1300ms, 1300ms, nullptr, ""},
      {"proxy over its limit", 300ms, 10s, 1500ms, 0ms, kConnect, "超时：连接在 0.3 秒内未建立（停在：建立连接）"},
      {"handshake over its limit", 10s, 300ms, 0ms, 1500ms, kConnect,
       "超时：TLS 握手在 0.3 秒内未完成（停在：TLS 握手）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(dest().c_str());
    limits_.Connect = c.connect;
    limits_.Handshake = c.handshake;
    site_.proxy().setAnswerDelay(c.proxyDelay);
    site_.server().setHandshakeDelay(c.tlsDelay);
    TransferContext backstop(20s);
    Status st = fetch(&backstop);
    if (c.error == nullptr) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.error);
      EXPECT_TRUE(st.error().detail().starts_with(c.cause)) << st.error().detail();
      EXPECT_EQ(st.error().detail().find("TLS 证书验证"), std::string::npos) << st.error().detail();
    }
  }
}

// A mirror that honours ranges and drops the connection at 30 % and 60 %:
// each attempt asks for the rest of what the last one kept, and the
// package crosses the link about once.
TEST_F(DownloadTest, ResumesWhereTheLastAttemptStopped) {
  const uint64_t size = body_.size();
  int answered = 0;
  serve([&](const Request& r) {
    Response resp = pqtest::rangedAnswer(r, size, "\"v1\"");
    resp.body = body_;
    const int n = answered++;
    if (n < 2) resp.closeAfter = size * (3 * (n + 1)) / 10 - resp.bodyFrom;
    // A pause long enough for progress lines on the last attempt.
    if (n == 2) resp.stallAfter = 1000, resp.stallFor = 150ms;
    return resp;
  });
  std::vector<size_t> kept;
  Status st;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    st = fetch();
    if (st) break;
    EXPECT_EQ(st.error().text(), kInterrupted);
    expectPrefixKept();
    kept.push_back(pqtest::readFile(partial()).size());
  }
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(pqtest::fileDigest(dest()), pqtest::digestOf(body_));
  EXPECT_FALSE(pqtest::exists(partial()));
  EXPECT_FALSE(pqtest::exists(partial() + ".validator"));

  const auto requests = site_.server().requests();
  ASSERT_EQ(requests.size(), 3u);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_TRUE(requests[0].headerValues("Range").empty());
  EXPECT_TRUE(requests[0].headerValues("If-Range").empty());
  for (int i = 1; i < 3; ++i) {
    EXPECT_EQ(requests[i].headerValues("Range"), std::vector<std::string>{"bytes=" + std::to_string(kept[i - 1]) + "-"});
    EXPECT_EQ(requests[i].headerValues("If-Range"), std::vector<std::string>{"\"v1\""});
  }
  uint64_t sent = 0;
  for (uint64_t n : site_.server().bodyBytesSent()) sent += n;
  EXPECT_LE(sent, size * 11 / 10);

  // The last attempt's progress starts from what the file already held.
  const auto lines = console_.lines();
  const auto lastStart = std::find(lines.rbegin(), lines.rend(), "正在连接主站下载地址……");
  const auto firstProgress = std::find_if(lastStart.base(), lines.end(), [](const std::string& l) {
    return l.starts_with("已下载 ");
  });
  ASSERT_NE(firstProgress, lines.end());
  const size_t open = firstProgress->find("（");
  ASSERT_NE(open, std::string::npos);
  EXPECT_GE(std::stoi(firstProgress->substr(open + 3)), 60) << *firstProgress;
}

// After an attempt broke off at half the package, the next one meets a
// mirror that cannot or will not continue it, or a partial file that was
// damaged on disk: it ends with the verified package or the digest
// failure, never with a wrong file, and asks at most once more from the
// first byte.
TEST_F(DownloadTest, MirrorsThatCannotContinueNeverGiveAWrongFile) {
  const uint64_t size = body_.size();
  const std::string date = "Mon, 14 Dec 2026 10:00:00 GMT";
  std::string flipped = body_;
  flipped[size - 1000] ^= 1;
  const auto whole = [&](const std::string& b) { return Response{.headers = {{"ETag", "\"v1\""}}, .body = b}; };
  struct Case {
    const char* name;
    pqtest::Headers validators;  // of the answer that began the file
    bool damage;                 // a byte of the kept partial flipped on disk
    std::function<Response(const Request&)> mirror;
    std::vector<std::string> ranges;  // the Range header of each request; "" for none
    const char* error;                // nullptr: delivered
  };
  const std::string half = "bytes=" + std::to_string(size / 2) + "-";
  const Case cases[] = {
      {"ignores Range", {{"ETag", "\"v1\""}}, false, [&](const Request&) { return whole(body_); }, {half}, nullptr},
      {"changed ETag", {{"ETag", "\"v1\""}}, false,
       [&](const Request& r) {
         Response resp = pqtest::rangedAnswer(r, size, "\"v2\"");
         resp.body = body_;
         return resp;
       },
       {half}, nullptr},
      {"206 with another range", {{"ETag", "\"v1\""}}, false,
       [&](const Request& r) {
         if (r.header("Range").empty()) return whole(body_);
         const uint64_t from = size / 2 + 1;
         return Response{.status = 206,
                         .headers = {{"Content-Range", "bytes " + std::to_string(from) + "-" +
                                                           std::to_string(size - 1) + "/" + std::to_string(size)}},
                         .body = body_.substr(from)};
       },
       {half, ""}, nullptr},
      {"206 without Content-Range", {{"ETag", "\"v1\""}}, false,
       [&](const Request& r) {
         if (r.header("Range").empty()) return whole(body_);
         return Response{.status = 206, .body = body_.substr(size / 2)};
       },
       {half, ""}, nullptr},
      {"416", {{"ETag", "\"v1\""}}, false,
       [&](const Request& r) {
         if (r.header("Range").empty()) return whole(body_);
         return Response{.status = 416};
       },
       {half, ""}, nullptr},
      {"damaged partial", {{"ETag", "\"v1\""}}, true,
       [&](const Request& r) {
         Response resp = pqtest::rangedAnswer(r, size, "\"v1\"");
         resp.body = body_;
         return resp;
       },
       {half, ""}, nullptr},
      {"weak ETag: the date names the file", {{"ETag", "W/\"v1\""}, {"Last-Modified", date}}, false,
       [&](const Request& r) {
         Response resp = pqtest::rangedAnswer(r, size, date);
         resp.body = body_;
         return resp;
       },
       {half}, nullptr},
      {"no validator: the range alone, the digest decides", {}, false,
       [&](const Request& r) {
         Response resp = pqtest::rangedAnswer(r, size, "\"v1\"");
         resp.body = body_;
         return resp;
       },
       {half}, nullptr},
      {"the mirror's file is not the package", {{"ETag", "\"v1\""}}, false,
       [&](const Request& r) {
         Response resp = pqtest::rangedAnswer(r, size, "\"v1\"");
         resp.body = flipped;
         return resp;
       },
       {half, ""}, "安装包校验失败，不会安装该文件"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(dest().c_str());
    serve([&](const Request&) {
      Response first{.headers = c.validators, .body = body_};
      first.closeAfter = size / 2;
      return first;
    });
    ASSERT_FALSE(fetch());
    ASSERT_EQ(pqtest::readFile(partial()).size(), size / 2);
    if (c.damage) {
      Fd f(::open(partial().c_str(), O_WRONLY | O_CLOEXEC));
      ASSERT_EQ(::pwrite(f.get(), "\xff", 1, 100), 1);
    }
    const size_t before = site_.server().requests().size();
    serve(c.mirror);
    Status st = fetch();
    const auto requests = site_.server().requests();
    std::vector<std::string> ranges;
    for (size_t i = before; i < requests.size(); ++i) ranges.push_back(requests[i].header("Range"));
    EXPECT_EQ(ranges, c.ranges);
    if (c.name == std::string_view("weak ETag: the date names the file")) {
      EXPECT_EQ(requests[before].header("If-Range"), date);
    }
    if (c.validators.empty()) {
      EXPECT_TRUE(requests[before].headerValues("If-Range").empty());
    }
    if (c.error == nullptr) {
      ASSERT_TRUE(st) << st.error().text();
      EXPECT_EQ(pqtest::fileDigest(dest()), pqtest::digestOf(body_));
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.error);
      EXPECT_FALSE(pqtest::exists(dest()));
    }
    EXPECT_FALSE(pqtest::exists(partial()));
  }
}

TEST_F(DownloadTest, StallIsCancelledWithUnchangedProgress) {
  serve([&](const Request&) { return Response{.body = body_, .stallAfter = 70000, .stallFor = 5s}; });
  Status st = fetch();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), kInterrupted);
  // The stall limit spans several ticks, and every line during the stall
  // shows the same count.
  std::vector<std::string> progress;
  for (const auto& l : console_.lines()) {
    if (l.starts_with("已下载 ")) progress.push_back(l);
  }
  ASSERT_GE(progress.size(), 4u);
  const std::string form = "已下载 [0-9]+\\.[0-9] / 0\\.3 MB（[0-9]+%）(，已 [0-9]+ 秒没有收到数据)?";
  for (const auto& l : progress) EXPECT_TRUE(pqtest::fullMatch(l, form)) << l;
  EXPECT_EQ(progress.back(), progress[progress.size() - 3]);
  EXPECT_NE(progress.back(), "已下载 0.0 / 0.3 MB（0%）");
}

// Past the notice, a stalled transfer says so and counts the seconds up,
// with the count of bytes unchanged.
TEST_F(DownloadTest, StallIsShownAndCountedUp) {
  serve([&](const Request&) {
    return Response{.body = body_, .noContentLength = true, .stallAfter = 70000, .stallFor = 5s};
  });
  limits_.Tick = 250ms;
  limits_.StallNotice = 200ms;
  limits_.Stall = 2300ms;
  Status st = fetch();
  ASSERT_FALSE(st);
  std::vector<long> seconds;
  std::string counted;
  for (const auto& l : console_.lines()) {
    const size_t at = l.find("，已 ");
    if (!l.starts_with("已下载 ") || at == std::string::npos) continue;
    ASSERT_TRUE(l.ends_with(" 秒没有收到数据")) << l;
    if (counted.empty()) counted = l.substr(0, at);
    EXPECT_EQ(l.substr(0, at), counted);
    seconds.push_back(std::stol(l.substr(at + std::string_view("，已 ").size())));
  }
  ASSERT_FALSE(seconds.empty());
  EXPECT_TRUE(std::is_sorted(seconds.begin(), seconds.end()));
  EXPECT_GE(seconds.back(), 1);
  // Without a length from the server, the total is the manifest's.
  EXPECT_NE(counted.find(" / 0.3 MB（"), std::string::npos) << counted;
}

TEST_F(DownloadTest, ProgressDuringASlowButLiveBody) {
  serve([&](const Request&) { return Response{.body = body_, .stallAfter = 150000, .stallFor = 250ms}; });
  Status st = fetch();
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_GE(progressLines(), 2);
  EXPECT_EQ(console_.lines().back(), "下载完成，完整性检查通过。");
}

// What a download leaves on a terminal: the progress line is rewritten in
// place, and whatever follows it starts a line of its own.
TEST_F(DownloadTest, OnATerminalProgressUpdatesOneLine) {
  struct Case {
    const char* name;
    Response response;
    bool ok;
    std::vector<std::string> screen;  // the rows, with the progress row's figures as "N"
  };
  const Case cases[] = {
      {"slow but live",
       Response{.body = body_, .stallAfter = 150000, .stallFor = 250ms},
       true,
       {"正在连接主站下载地址……", "已下载 N / 0.3 MB（N%）", "下载完成，完整性检查通过。"}},
      {"stalled",
       Response{.body = body_, .stallAfter = 70000, .stallFor = 5s},
       false,
       {"正在连接主站下载地址……", "已下载 N / 0.3 MB（N%）", "after"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(dest().c_str());
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    Fd m(master), sl(slave);
    UI terminal(-1, slave, false);
    serve([&](const Request&) { return c.response; });
    TransferContext ctx;
    Status st = download(ctx, dest(), terminal, asset_, limits_);
    EXPECT_EQ(static_cast<bool>(st), c.ok);
    if (!c.ok) terminal.say("after");

    std::string raw;
    ::fcntl(master, F_SETFL, O_NONBLOCK);
    char buf[4096];
    for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) raw.append(buf, static_cast<size_t>(n));
    EXPECT_GE(pqtest::countOf(raw, "\r已下载 "), 2u) << raw;
    pqtest::Screen screen(80, 24);
    screen.feed(raw);
    std::vector<std::string> rows;
    for (const auto& l : screen.lines()) rows.push_back(pqtest::replaceAll(l, "[0-9]+(\\.[0-9])?", "N"));
    // "0.3" is the size, not a count: put it back.
    for (auto& r : rows) r = pqtest::replaceAll(r, " / N MB", " / 0.3 MB");
    EXPECT_EQ(rows, c.screen) << raw;
  }
}

// A partial file that another living run holds is neither used nor
// removed; nor is one that is not a plain file of this user's.
TEST_F(DownloadTest, PartialHeldByAnotherRunIsNeitherUsedNorRemoved) {
  pqtest::writeFile(partial(), "old", 0600);
  {
    // flock locks belong to an open file, so this one excludes the
    // download's own open as another process's would.
    Fd held(::open(partial().c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
    Status st = fetch();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "无法创建下载文件，请检查目录权限和磁盘空间");
    EXPECT_EQ(pqtest::readFile(partial()), "old");
    EXPECT_FALSE(pqtest::exists(dest()));
    EXPECT_TRUE(site_.server().requests().empty());
  }
  // A second name for someone's file.
  ::unlink(partial().c_str());
  pqtest::writeFile(dir_ / "other", "old", 0600);
  ASSERT_EQ(::link((dir_ / "other").c_str(), partial().c_str()), 0);
  Status st = fetch();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "无法创建下载文件，请检查目录权限和磁盘空间");
  EXPECT_EQ(pqtest::readFile(dir_ / "other"), "old");
}

TEST_F(DownloadTest, PartialNameThatIsALinkIsNotFollowed) {
  ASSERT_EQ(::symlink((dir_ / "elsewhere").c_str(), partial().c_str()), 0);
  Status st = fetch();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "无法创建下载文件，请检查目录权限和磁盘空间");
  EXPECT_FALSE(pqtest::exists(dir_ / "elsewhere"));
}

TEST_F(DownloadTest, UnusableAddresses) {
  for (const char* url : {"not an address", "https:///x", "http://mirror.pinelark.test/x", "ftp://h/x", ""}) {
    SCOPED_TRACE(url);
    asset_.URL = url;
    Status st = fetch();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "下载地址无效");
  }
  EXPECT_TRUE(site_.server().requests().empty());
}

TEST_F(DownloadTest, UnreachableHostIsAConnectionFailure) {
  asset_.URL = "https://nowhere.pinelark.test/x";
  Status st = fetch();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), kConnect);
}

TEST_F(DownloadTest, ResponseHeadersThatNeverComeHitTheHeaderLimit) {
  serve([&](const Request&) {
    std::this_thread::sleep_for(1500ms);
    return Response{.body = body_};
  });
  limits_.Headers = 200ms;
  Status st = fetch();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), kConnect);
  EXPECT_TRUE(st.error().detail().starts_with("超时：发出请求后 0.2 秒内没有收到响应头（停在：已发送请求，等待响应头）"))
      << st.error().detail();
}

TEST_F(DownloadTest, SilentTlsPeerHitsTheHandshakeLimit) {
  // A listening socket that never answers: TCP connects, TLS never starts.
  Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(sock.get(), 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  pqtest::ScopedEnv direct;
  direct.set("HTTPS_PROXY", std::nullopt).set("https_proxy", std::nullopt).set("ALL_PROXY", std::nullopt);
  asset_.URL = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x";
  limits_.Connect = 60s;
  limits_.Handshake = 200ms;
  TransferContext backstop(20s);
  const auto start = std::chrono::steady_clock::now();
  Status st = fetch(&backstop);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), kConnect);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s) << "the handshake limit did not apply";
  EXPECT_TRUE(st.error().detail().starts_with("超时：TLS 握手在 0.2 秒内未完成（停在：TLS 握手）")) << st.error().detail();
  EXPECT_NE(st.error().detail().find("代理：未设置"), std::string::npos) << st.error().detail();
}

TEST_F(DownloadTest, CancellationAndDeadlineInterruptTheBody) {
  std::atomic<bool> asked{false};
  serve([&](const Request&) {
    asked = true;
    return Response{.body = body_, .stallAfter = 1000, .stallFor = 5s};
  });
  limits_.Stall = 60s;
  {
    TransferContext ctx;
    std::thread canceller([&] {
      // Into the body, however long a busy machine takes to connect.
      for (int i = 0; i < 1000 && !asked; ++i) std::this_thread::sleep_for(10ms);
      std::this_thread::sleep_for(200ms);
      ctx.cancel();
      ctx.cancel();
    });
    Status st = fetch(&ctx);
    canceller.join();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), kInterrupted);
  }
  {
    // Long enough to connect on a busy machine, well inside the stall.
    TransferContext ctx(2s);
    Status st = fetch(&ctx);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), kInterrupted);
  }
  expectPrefixKept();
}

TEST_F(DownloadTest, FullDiskLeavesNoPartialFile) {
  // The file-size limit stands in for a full disk. It is set in this
  // process for the transfer only (the server answers from memory and
  // writes no files); a forked child could not start the transfer's
  // threads under the thread sanitizer.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit lim{100000, old.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
  Status st = fetch();
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), kInterrupted);
  EXPECT_FALSE(pqtest::exists(partial()));
  EXPECT_FALSE(pqtest::exists(dest()));
}

TEST(FileHashTest, DigestsOfFilesAndRefusals) {
  pqtest::TempDir dir;
  pqtest::writeFile(dir / "empty", "");
  pqtest::writeFile(dir / "abc", "abc");
  EXPECT_EQ(fileHash(dir / "empty").value(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(fileHash(dir / "abc").value(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  ASSERT_EQ(::symlink((dir / "abc").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  for (const char* name : {"missing", "link", "fifo"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(fileHash(dir / name));
  }
}

}  // namespace
}  // namespace pq
