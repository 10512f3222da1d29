#include "runtime/download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/sha256.h"
#include "base/signals.h"
#include "base/text.h"
#include "base/tls.h"
#include "base/url.h"
#include "fs/files.h"
#include "fs/leftovers.h"
#include "runtime/chunk_writer.h"
#include "ui/ui.h"

namespace pq {

using Clock = TransferContext::Clock;
using std::chrono::milliseconds;

TransferContext::TransferContext(Clock::duration limit) : deadline_(Clock::now() + limit) {}

TransferContext::TransferContext(TransferContext& parent) : parent_(&parent), deadline_(parent.deadline()) {
  parentListener_ = parent.onCancel([this] { cancel(); });
}

TransferContext::~TransferContext() {
  if (parent_ != nullptr) parent_->removeListener(parentListener_);
}

void TransferContext::cancel() {
  // Listeners run under the lock, so that removeListener() returning means
  // the listener is not running and will never run again.
  std::lock_guard lock(mu_);
  if (cancelled_.exchange(true)) return;
  for (auto& [id, fn] : listeners_) fn();
}

bool TransferContext::done() const { return cancelled_.load() || Clock::now() >= deadline_; }

int TransferContext::onCancel(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (cancelled_.load()) fn();
  listeners_.emplace(nextId_, std::move(fn));
  return nextId_++;
}

void TransferContext::removeListener(int id) {
  std::lock_guard lock(mu_);
  listeners_.erase(id);
}

namespace {

constexpr size_t kReadBuffer = 1 << 20;
constexpr long kReceiveBuffer = 512 * 1024;

Error connectFailed(std::string detail) { return newError("连接下载地址失败，请检查网络", std::move(detail)); }
Error interrupted(std::string detail) { return newError("下载中断或文件不完整，可重新下载", std::move(detail)); }
Error statusError(long status, std::string detail) {
  char text[64];
  std::snprintf(text, sizeof text, "下载服务返回 HTTP %ld", status);
  return newError(text, std::move(detail));
}
Error cannotCreate(int err, const std::string& path) {
  return newError("无法创建下载文件，请检查目录权限和磁盘空间", osError(err, path).detail());
}

// The record shared by the copying task and the watchdog. libcurl pushes
// the body into the write callback, so the callback is the read that
// delivers bytes: it stamps `last` and counts `bytes` under `mu`.
struct IdleReader {
  std::mutex mu;
  Clock::time_point last = Clock::now();
  int64_t bytes = 0;

  void delivered(size_t n) {
    if (n == 0) return;
    std::lock_guard lock(mu);
    last = Clock::now();
    bytes += static_cast<int64_t>(n);
  }
};

// One transfer: the libcurl callbacks, the partial file and the watchdog.
class Transfer {
 public:
  Transfer(TransferContext& ctx, const std::string& destination, UI& out, const Asset& asset,
           const DownloadLimits& limits)
      : ctx_(ctx), partial_(destination + ".partial"), out_(out), asset_(asset), limits_(limits) {}

  ~Transfer() {
    stopWatchdog();
    (void)writer_.sync();
    if (partialMade_ && !kept_) {
      file_.reset();
      ::unlink(partial_.c_str());
    }
    removeOnSignal_.reset();
  }

  Status run(const std::string& destination);

 private:
  enum class Phase { Connecting, Handshake, Waiting, Body };

  static size_t onHeader(char* p, size_t size, size_t n, void* self) {
    return static_cast<Transfer*>(self)->header(std::string_view(p, size * n));
  }
  static size_t onWrite(char* p, size_t size, size_t n, void* self) {
    return static_cast<Transfer*>(self)->body(p, size * n);
  }
  static CURLcode onSslContext(CURL*, void* sslCtx, void* self) {
    auto* t = static_cast<Transfer*>(self);
    t->enter(Phase::Handshake);
    t->trace_.sslContext(sslCtx);
    return CURLE_OK;
  }
  static int onRequest(void* self, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(self);
    t->enter(Phase::Waiting);
    t->trace_.requestSent();
    return CURL_PREREQFUNC_OK;
  }

  void enter(Phase p) {
    phase_ = p;
    phaseStart_ = Clock::now();
  }

  size_t header(std::string_view line);
  size_t body(const char* p, size_t n);
  // Which limit stopped the transfer, for the report.
  std::string limitReached() const;
  // The time left before the current phase's own limit, or nullopt when it
  // is already over; max() when the phase has none.
  std::optional<Clock::duration> phaseLeft() const;
  void watch();
  void stopWatchdog();

  TransferContext& ctx_;
  std::string partial_;
  UI& out_;
  const Asset& asset_;
  const DownloadLimits& limits_;
  CURL* easy_ = nullptr;

  Phase phase_ = Phase::Connecting;
  Clock::time_point phaseStart_ = Clock::now();
  bool sawLocation_ = false;
  std::string location_;
  TransferTrace trace_;
  bool final_ = false;
  long status_ = 0;
  std::optional<Error> failure_;

  Fd file_;
  // Held until the partial file is renamed or removed, past its close.
  Fd partialLock_;
  std::unique_ptr<RemoveOnSignal> removeOnSignal_;
  bool partialMade_ = false;
  bool kept_ = false;
  bool copyFailed_ = false;
  std::atomic<bool> stalled_{false};
  int64_t copied_ = 0;
  Sha256 sha_;
  // Digest and disk write run beside the receiving thread; declared after
  // the file and the digest, so that it stops before they go.
  ChunkWriter writer_{[this](const char* p, size_t n) { sha_.update(p, n); }};

  IdleReader reader_;
  std::mutex doneMu_;
  std::condition_variable doneCv_;
  bool done_ = false;
  std::thread watchdog_;
};

size_t Transfer::header(std::string_view line) {
  // Only answers to our own request count. A proxy's reply to CONNECT
  // arrives before the request is sent (and is kept out of this callback
  // anyway), while RESPONSE_CODE still holds the previous hop's status.
  if (phase_ != Phase::Waiting) return line.size();
  trace_.Phase = TransferPhase::Headers;
  if (startsWith(line, "HTTP/")) {
    sawLocation_ = false;
    location_.clear();
    return line.size();
  }
  if (line.size() >= 9 && strncasecmp(line.data(), "location:", 9) == 0) {
    sawLocation_ = true;
    location_ = std::string(trimSpace(line.substr(9)));
  }
  if (line != "\r\n" && line != "\n") return line.size();

  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status_);
  if (status_ < 200) return line.size();
  trace_.Status = status_;
  if (status_ >= 300 && status_ < 400 && sawLocation_) {
    // libcurl follows it (or refuses it by the redirect rule) next.
    enter(Phase::Connecting);
    trace_.newHop();
    trace_.Location = location_;
    return line.size();
  }
  final_ = true;
  enter(Phase::Body);
  trace_.Phase = TransferPhase::Body;
  // Every refusal below is this program's own stop, not the network's.
  trace_.OwnStop = true;
  if (status_ != 200) {
    failure_ = statusError(status_, "");
    return 0;
  }
  curl_off_t length = -1;
  curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (length > 0 && length != asset_.Size) {
    failure_ = newError("安装包大小与发布记录不一致", "Content-Length " + std::to_string(length) + "，发布记录 " +
                                                          std::to_string(asset_.Size) + " 字节");
    return 0;
  }
  file_.reset(::open(partial_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file_) {
    failure_ = cannotCreate(errno, partial_);
    return 0;
  }
  partialMade_ = true;
  // Ctrl+C or SIGTERM takes the partial file with it; a kill that cannot be
  // caught leaves it to the sweep of the next install.
  if (auto guard = RemoveOnSignal::install(partial_); guard) {
    removeOnSignal_ = std::move(*guard);
  } else {
    failure_ = newError("无法创建下载文件，请检查目录权限和磁盘空间", guard.error().detail());
    return 0;
  }
  if (::fchmod(file_.get(), 0600) != 0) {
    failure_ = cannotCreate(errno, partial_);
    return 0;
  }
  if (auto lock = holdTemporary(file_.get()); lock) {
    partialLock_ = std::move(*lock);
  } else {
    failure_ = newError("无法创建下载文件，请检查目录权限和磁盘空间");
    return 0;
  }
  {
    std::lock_guard lock(reader_.mu);
    reader_.last = Clock::now();
    reader_.bytes = 0;
  }
  trace_.OwnStop = false;
  watchdog_ = std::thread([this] { watch(); });
  return line.size();
}

size_t Transfer::body(const char* p, size_t n) {
  if (!final_ || !file_) return 0;
  reader_.delivered(n);
  // One byte more than the manifest allows is enough to expose a long body.
  const int64_t room = asset_.Size + 1 - copied_;
  const size_t take = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), room));
  if (!writer_.write(file_.get(), p, take)) {
    copyFailed_ = true;
    trace_.Cause = "写入下载文件 " + partial_ + " 失败";
    trace_.OwnStop = true;
    return 0;
  }
  copied_ += static_cast<int64_t>(take);
  if (take < n || copied_ > asset_.Size) {
    trace_.Cause = "内容长于发布记录的 " + std::to_string(asset_.Size) + " 字节，本程序停止接收";
    trace_.OwnStop = true;
    return 0;
  }
  return n;
}

std::string Transfer::limitReached() const {
  if (stalled_) return "超过 " + secondsText(limits_.Stall) + " 秒没有收到数据";
  if (!phaseLeft()) {
    if (phase_ == Phase::Connecting) return "连接在 " + secondsText(limits_.Connect) + " 秒内未建立";
    if (phase_ == Phase::Handshake) return "TLS 握手在 " + secondsText(limits_.Handshake) + " 秒内未完成";
    return "发出请求后 " + secondsText(limits_.Headers) + " 秒内没有收到响应头";
  }
  if (Clock::now() >= ctx_.deadline()) return "超过本次下载的总时间限制";
  return "";
}

std::optional<Clock::duration> Transfer::phaseLeft() const {
  Clock::duration limit;
  if (phase_ == Phase::Connecting) {
    limit = limits_.Connect;
  } else if (phase_ == Phase::Handshake) {
    limit = limits_.Handshake;
  } else if (phase_ == Phase::Waiting) {
    limit = limits_.Headers;
  } else {
    return Clock::duration::max();
  }
  const Clock::duration used = Clock::now() - phaseStart_;
  if (used >= limit) return std::nullopt;
  return limit - used;
}

void Transfer::watch() {
  auto next = Clock::now() + limits_.Tick;
  while (true) {
    std::unique_lock lock(doneMu_);
    if (doneCv_.wait_until(lock, next, [this] { return done_; })) return;
    lock.unlock();
    next += limits_.Tick;
    Clock::time_point last;
    int64_t bytes;
    {
      std::lock_guard rl(reader_.mu);
      last = reader_.last;
      bytes = reader_.bytes;
    }
    const double size = static_cast<double>(asset_.Size);
    const double pct = size > 0 ? 100.0 * static_cast<double>(bytes) / size : 100.0;
    const Clock::duration quiet = Clock::now() - last;
    if (quiet >= limits_.StallNotice) {
      out_.progress("已下载 %.1f / %.1f MB（%.0f%%），已 %lld 秒没有收到数据", static_cast<double>(bytes) / 1e6,
                    size / 1e6, pct, static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(quiet).count()));
    } else {
      out_.progress("已下载 %.1f / %.1f MB（%.0f%%）", static_cast<double>(bytes) / 1e6, size / 1e6, pct);
    }
    if (quiet > limits_.Stall) {
      stalled_ = true;
      ctx_.cancel();
      return;
    }
  }
}

void Transfer::stopWatchdog() {
  {
    std::lock_guard lock(doneMu_);
    done_ = true;
  }
  doneCv_.notify_all();
  if (watchdog_.joinable()) {
    watchdog_.join();
    // Whatever reports the outcome, here or up the stack, starts a line of its own.
    out_.endProgress();
  }
}

Status Transfer::run(const std::string& destination) {
  ensureCurl();
  CurlEasy easy(curl_easy_init());
  CurlMulti multi(curl_multi_init());
  if (!easy || !multi) return fail(connectFailed("libcurl 无法初始化"));
  easy_ = easy.get();
  // libcurl adds "Accept: */*" unless told not to; the request carries only
  // the User-Agent of our own.
  CurlList headers(curl_slist_append(nullptr, "Accept:"));
  CURL* h = easy.get();
  if (curl_easy_setopt(h, CURLOPT_URL, asset_.URL.c_str()) != CURLE_OK) return fail("下载地址无效");
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  // The mirror knows the installer by this agent and version; it stays 1.1.1
  // whatever the program's own version.
  curl_easy_setopt(h, CURLOPT_USERAGENT, "PineLark-Quill-Setup/1.1.1");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // The proxy's tunnel reply is not an answer of the mirror.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // libcurl's own limit covers connecting and the handshake together; the
  // loop below holds each to its own limit, this only replaces libcurl's
  // default of five minutes.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>((limits_.Connect + limits_.Handshake).count()));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
  traceTransfer(h, trace_);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &Transfer::onSslContext);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, this);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &Transfer::onRequest);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, this);
  char errorBuffer[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
  applyTrust(h);

  out_.say("正在连接主站下载地址……");
  enter(Phase::Connecting);
  curl_multi_add_handle(multi.get(), h);
  const int wake = ctx_.onCancel([m = multi.get()] { curl_multi_wakeup(m); });
  CURLcode rc = CURLE_OK;
  bool stopped = false;
  int running = 1;
  while (true) {
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      stopped = true;
      break;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
        if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
      }
      break;
    }
    const auto phase = phaseLeft();
    if (ctx_.done() || !phase) {
      stopped = true;
      break;
    }
    auto wait = std::min<Clock::duration>({*phase, ctx_.deadline() - Clock::now(), milliseconds(1000)});
    const int ms = static_cast<int>(std::chrono::ceil<milliseconds>(std::max<Clock::duration>(wait, {})).count());
    curl_multi_poll(multi.get(), nullptr, 0, ms, nullptr);
  }
  ctx_.removeListener(wake);
  if (final_ && !stopped && rc == CURLE_OK && copied_ < asset_.Size) {
    trace_.Cause = "连接在内容收完前正常结束：已收到 " + std::to_string(copied_) + " / " + std::to_string(asset_.Size) + " 字节";
  }
  if (stopped) {
    trace_.TimeLimit = limitReached();
    if (trace_.TimeLimit.empty()) trace_.Cause = "传输被取消";
  }
  std::string detail = transferDetail(h, rc, errorBuffer, trace_);
  curl_multi_remove_handle(multi.get(), h);
  multi.reset();
  easy.reset();
  easy_ = nullptr;
  stopWatchdog();

  if (failure_) {
    if (failure_->detail().empty()) return fail(newError(failure_->text(), detail));
    return fail(*failure_);
  }
  if (!final_) {
    // A redirect that libcurl did not follow ends the transfer normally.
    if (!stopped && rc == CURLE_OK && status_ >= 300) return fail(statusError(status_, detail));
    return fail(connectFailed(detail));
  }
  if (!writer_.sync()) copyFailed_ = true;
  if (stopped || rc != CURLE_OK || copyFailed_ || copied_ != asset_.Size) {
    return fail(interrupted(detail + "\n已收到 " + std::to_string(copied_) + " / " + std::to_string(asset_.Size) +
                            " 字节" + (copyFailed_ ? "；写入下载文件失败" : "")));
  }
  if (const std::string got = sha_.hex(); got != asset_.SHA256) {
    return fail(newError("安装包校验失败，不会安装该文件", "SHA-256 " + got + "，发布记录 " + asset_.SHA256));
  }
  if (auto st = file_.close(); !st) return fail(wrapError("关闭下载文件 " + partial_ + "：", st.error()));
  if (::rename(partial_.c_str(), destination.c_str()) != 0) {
    return fail(osError(errno, "重命名", partial_ + " → " + destination));
  }
  kept_ = true;
  out_.say("下载完成，完整性检查通过。");
  return {};
}

}  // namespace

Status download(TransferContext& ctx, const std::string& destination, UI& output, const Asset& asset,
                const DownloadLimits& limits) {
  auto url = parseAbsoluteURL(asset.URL);
  if (!url || strcasecmp(url->Scheme.c_str(), "https") != 0 || url->Host.empty()) return fail("下载地址无效");
  TransferContext derived(ctx);
  Transfer transfer(derived, destination, output, asset, limits);
  Status st = transfer.run(destination);
  derived.cancel();
  return st;
}

Result<std::string> fileHash(const std::string& path) {
  auto fd = openRegularFile(path);
  if (!fd) return fail(fd.error());
  Sha256 sha;
  std::vector<char> buf(kReadBuffer);
  while (true) {
    ssize_t n = ::read(fd->get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(osError(errno, path));
    if (n == 0) break;
    sha.update(buf.data(), static_cast<size_t>(n));
  }
  return sha.hex();
}

}  // namespace pq
