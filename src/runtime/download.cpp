#include "runtime/download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/sha256.h"
#include "base/text.h"
#include "base/url.h"
#include "fs/files.h"
#include "fs/leftovers.h"
#include "net/tls.h"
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

// Outside text that goes back to the mirror in a header: printable ASCII
// only, so that it can never end the header line or start another.
bool headerSafe(std::string_view v) {
  if (v.empty() || v.size() > 256) return false;
  for (char c : v)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

std::string_view trimmed(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n')) v.remove_suffix(1);
  return v;
}

// The value of header line `line` when its name is `name`, else nullopt.
std::optional<std::string_view> headerValue(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':' || strncasecmp(line.data(), name.data(), name.size()) != 0) {
    return std::nullopt;
  }
  return trimmed(line.substr(name.size() + 1));
}

// Whether `range` is exactly "bytes FROM-LAST/TOTAL" for the rest of the file.
bool restOfFile(std::string_view range, int64_t from, int64_t total) {
  if (range.size() < 6 || strncasecmp(range.data(), "bytes ", 6) != 0) return false;
  return trimmed(range.substr(6)) ==
         std::to_string(from) + "-" + std::to_string(total - 1) + "/" + std::to_string(total);
}

// The partial file of a download and the small file beside it that names
// the response it began with, kept between attempts and runs so that the
// next one asks only for the rest. A run holds the partial's liveness lock
// (holdTemporary) while it writes it; a partial another living run holds,
// or one that is not a plain file of this user's, is never taken over.
class Partial {
 public:
  explicit Partial(std::string path) : path_(std::move(path)), validatorPath_(path_ + ".validator") {}

  // Takes over a partial left by an earlier attempt or run, when there is one.
  Status adopt() {
    for (int tries = 0; tries < 2; ++tries) {
      Fd fd(::open(path_.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (!fd) return errno == ENOENT ? Status{} : fail(cannotCreate(errno, path_));
      struct stat st;
      if (::fstat(fd.get(), &st) != 0) return fail(cannotCreate(errno, path_));
      if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
        return fail(cannotCreate(EEXIST, path_));
      }
      Fd lock(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
      if (!lock) return fail(cannotCreate(errno, path_));
      if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK || errno == EINTR) return fail(cannotCreate(EBUSY, path_));
        lock.reset();  // a file system without locks: age alone protects it
      }
      // A sweep may have removed the name between the open and the lock.
      if (::fstat(fd.get(), &st) != 0) return fail(cannotCreate(errno, path_));
      if (st.st_nlink == 0) continue;
      if (::fchmod(fd.get(), 0600) != 0) return fail(cannotCreate(errno, path_));
      file_ = std::move(fd);
      lock_ = std::move(lock);
      size_ = st.st_size;
      if (size_ > 0) readValidator();
      return {};
    }
    return {};
  }

  // Makes the partial when none was taken over.
  Status create() {
    Fd fd(::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return fail(cannotCreate(errno, path_));
    if (::fchmod(fd.get(), 0600) != 0) {
      const int err = errno;
      ::unlink(path_.c_str());
      return fail(cannotCreate(err, path_));
    }
    auto lock = holdTemporary(fd.get());
    if (!lock) return fail(cannotCreate(ENOENT, path_));
    file_ = std::move(fd);
    lock_ = std::move(*lock);
    size_ = 0;
    return {};
  }

  bool exists() const { return static_cast<bool>(file_); }
  int fd() const { return file_.get(); }
  const std::string& path() const { return path_; }
  // The bytes on disk when taken over, or as the last transfer left them.
  int64_t size() const { return size_; }
  void setSize(int64_t n) { size_ = n; }
  // The strong ETag or Last-Modified date of the response that began it.
  const std::string& validator() const { return validator_; }

  // Back to no bytes, to be written from the start.
  Status restart() {
    validator_.clear();
    ::unlink(validatorPath_.c_str());
    if (::ftruncate(file_.get(), 0) != 0 || ::lseek(file_.get(), 0, SEEK_SET) != 0) return fail(osError(errno, path_));
    size_ = 0;
    return {};
  }

  // Names the response the file now continues; without one a later resume
  // is still checked, by the digest of the whole file.
  void keepValidator(const std::string& v) {
    validator_ = v;
    ::unlink(validatorPath_.c_str());
    if (v.empty()) return;
    Fd out(::open(validatorPath_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return;
    if (::fchmod(out.get(), 0600) != 0 || !writeAll(out.get(), v.data(), v.size())) {
      out.reset();
      ::unlink(validatorPath_.c_str());
    }
  }

  void remove() {
    ::unlink(validatorPath_.c_str());
    if (file_) ::unlink(path_.c_str());
    file_.reset();
    lock_.reset();
    size_ = 0;
  }

  // Moves the verified file to `destination`; the lock goes with the inode.
  Status handOver(const std::string& destination) {
    if (auto st = file_.close(); !st) return fail(wrapError("关闭下载文件 " + path_ + "：", st.error()));
    if (::rename(path_.c_str(), destination.c_str()) != 0) {
      return fail(osError(errno, "重命名", path_ + " → " + destination));
    }
    ::unlink(validatorPath_.c_str());
    lock_.reset();
    return {};
  }

 private:
  void readValidator() {
    auto text = readRegularFile(validatorPath_, 512);
    if (text && headerSafe(*text)) validator_ = *text;
  }

  std::string path_;
  std::string validatorPath_;
  Fd file_;
  // Held until the partial is renamed or removed, past its close.
  Fd lock_;
  int64_t size_ = 0;
  std::string validator_;
};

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

// One request: the libcurl callbacks, the writes into the partial file and
// the watchdog. It asks for the rest of a partial file that is there, and
// leaves what arrived in it when the transfer breaks off.
class Transfer {
 public:
  Transfer(TransferContext& ctx, Partial& partial, UI& out, const Asset& asset, const DownloadLimits& limits)
      : ctx_(ctx), partial_(partial), out_(out), asset_(asset), limits_(limits), offset_(partial.size()) {}

  ~Transfer() {
    stopWatchdog();
    (void)writer_.sync();
  }

  Status run(const std::string& destination);
  // The file holds bytes that can never become the package: too many, or
  // not the package's digest.
  bool spoiled() const { return spoiled_; }
  // The partial file the request went on with cannot be continued: the
  // mirror refused the range, answered another one, or the whole file
  // failed its digest. Only a fresh start can tell.
  bool startOver() const { return startOver_; }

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
  // Decides, at the end of the final response's headers, where its body goes.
  bool accept();
  bool acceptWhole();
  bool acceptRest();
  bool rehashPrefix();
  size_t body(const char* p, size_t n);
  // Which limit stopped the transfer, for the report.
  std::string limitReached() const;
  // The time left before the current phase's own limit, or nullopt when it
  // is already over; max() when the phase has none.
  std::optional<Clock::duration> phaseLeft() const;
  void watch();
  void stopWatchdog();

  // How the loop of run() ended: libcurl's own result, or stopped by a
  // limit, a cancel or a failing libcurl call.
  struct Ending {
    CURLcode rc = CURLE_OK;
    bool stopped = false;
  };
  // The request's own headers; nullopt when libcurl cannot make the list.
  std::optional<CurlList> requestHeaders() const;
  void setRequestOptions(CURL* h, curl_slist* headers);
  void setTransferOptions(CURL* h, char* errorBuffer);
  Ending perform(CURLM* multi);
  void waitForActivity(CURLM* multi, Clock::duration phaseLeft);
  void noteEnding(const Ending& end);
  Status outcome(const std::string& destination, const Ending& end, const std::string& detail);

  TransferContext& ctx_;
  Partial& partial_;
  UI& out_;
  const Asset& asset_;
  const DownloadLimits& limits_;
  CURL* easy_ = nullptr;

  Phase phase_ = Phase::Connecting;
  Clock::time_point phaseStart_ = Clock::now();
  bool sawLocation_ = false;
  std::string location_;
  TransferTrace trace_;
  // The current response's headers that resuming needs.
  std::string etag_, lastModified_, contentRange_;
  bool final_ = false;
  long status_ = 0;
  std::optional<Error> failure_;

  // The partial's length when the request was made: the Range asked for.
  const int64_t offset_;
  // Where the accepted body starts in the file: 0, or offset_ on a resume.
  int64_t resumedFrom_ = 0;
  bool writing_ = false;
  bool spoiled_ = false;
  bool startOver_ = false;
  bool copyFailed_ = false;
  std::atomic<bool> stalled_{false};
  int64_t copied_ = 0;
  Sha256 sha_;
  // Digest and disk write run beside the receiving thread; declared after
  // the digest, so that it stops before the digest goes (the partial file
  // outlives the transfer).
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
    etag_.clear();
    lastModified_.clear();
    contentRange_.clear();
    return line.size();
  }
  if (line.size() >= 9 && strncasecmp(line.data(), "location:", 9) == 0) {
    sawLocation_ = true;
    location_ = std::string(trimSpace(line.substr(9)));
  }
  if (auto v = headerValue(line, "ETag")) etag_ = *v;
  if (auto v = headerValue(line, "Last-Modified")) lastModified_ = *v;
  if (auto v = headerValue(line, "Content-Range")) contentRange_ = *v;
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
  if (!accept()) return 0;
  {
    std::lock_guard lock(reader_.mu);
    reader_.last = Clock::now();
    reader_.bytes = copied_;  // the progress line goes on from what the file holds
  }
  trace_.OwnStop = false;
  watchdog_ = std::thread([this] { watch(); });
  return line.size();
}

bool Transfer::accept() {
  if (status_ == 200) return acceptWhole();
  if (status_ == 206 && offset_ > 0) return acceptRest();
  if (status_ == 416 && offset_ > 0) {
    startOver_ = true;
    failure_ = interrupted("");
    return false;
  }
  failure_ = statusError(status_, "");
  return false;
}

// The whole package, whatever was asked: from the first byte, over
// anything an earlier attempt left.
bool Transfer::acceptWhole() {
  curl_off_t length = -1;
  curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (length > 0 && length != asset_.Size) {
    failure_ = newError("安装包大小与发布记录不一致", "Content-Length " + std::to_string(length) + "，发布记录 " +
                                                          std::to_string(asset_.Size) + " 字节");
    return false;
  }
  Status st = partial_.exists() ? partial_.restart() : partial_.create();
  if (!st) {
    failure_ = st.error();
    return false;
  }
  // A weak ETag may not name a byte range; the date then serves.
  const bool strong = etag_.size() >= 2 && etag_.front() == '"' && etag_.back() == '"';
  const std::string& validator = strong && headerSafe(etag_) ? etag_ : lastModified_;
  partial_.keepValidator(headerSafe(validator) ? validator : "");
  writing_ = true;
  return true;
}

// The rest of the partial file, exactly as asked; anything else is a sign
// that the partial cannot be trusted to continue.
bool Transfer::acceptRest() {
  curl_off_t length = -1;
  curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (!restOfFile(contentRange_, offset_, asset_.Size) || (length >= 0 && length != asset_.Size - offset_)) {
    startOver_ = true;
    failure_ = interrupted("HTTP 206，Content-Range：" + (headerSafe(contentRange_) ? contentRange_ : "（无）") +
                           "，请求自第 " + std::to_string(offset_) + " 字节起");
    return false;
  }
  if (!rehashPrefix()) {
    startOver_ = true;
    failure_ = interrupted("无法重新读取已下载的部分：" + partial_.path());
    return false;
  }
  if (::lseek(partial_.fd(), offset_, SEEK_SET) != offset_) {
    failure_ = cannotCreate(errno, partial_.path());
    return false;
  }
  // Refreshes the validator's age along with the partial's.
  partial_.keepValidator(partial_.validator());
  resumedFrom_ = offset_;
  copied_ = offset_;
  writing_ = true;
  return true;
}

// The digest covers the whole file, so the kept prefix is read once more.
bool Transfer::rehashPrefix() {
  std::vector<char> buf(kReadBuffer);
  int64_t at = 0;
  while (at < offset_) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), offset_ - at));
    const ssize_t n = ::pread(partial_.fd(), buf.data(), want, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sha_.update(buf.data(), static_cast<size_t>(n));
    at += n;
  }
  return true;
}

size_t Transfer::body(const char* p, size_t n) {
  if (!final_ || !writing_) return 0;
  reader_.delivered(n);
  // One byte more than the manifest allows is enough to expose a long body.
  const int64_t room = asset_.Size + 1 - copied_;
  const size_t take = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), room));
  if (!writer_.write(partial_.fd(), p, take)) {
    copyFailed_ = true;
    trace_.Cause = "写入下载文件 " + partial_.path() + " 失败";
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
  std::optional<CurlList> headers = requestHeaders();
  if (!headers) return fail(connectFailed("libcurl 无法初始化"));
  CURL* h = easy.get();
  if (curl_easy_setopt(h, CURLOPT_URL, asset_.URL.c_str()) != CURLE_OK) return fail("下载地址无效");
  setRequestOptions(h, headers->get());
  char errorBuffer[CURL_ERROR_SIZE] = "";
  setTransferOptions(h, errorBuffer);

  out_.say("正在连接主站下载地址……");
  enter(Phase::Connecting);
  curl_multi_add_handle(multi.get(), h);
  const int wake = ctx_.onCancel([m = multi.get()] { curl_multi_wakeup(m); });
  const Ending end = perform(multi.get());
  ctx_.removeListener(wake);
  noteEnding(end);
  std::string detail = transferDetail(h, end.rc, errorBuffer, trace_);
  curl_multi_remove_handle(multi.get(), h);
  multi.reset();
  easy.reset();
  easy_ = nullptr;
  stopWatchdog();
  return outcome(destination, end, detail);
}

std::optional<CurlList> Transfer::requestHeaders() const {
  // libcurl adds "Accept: */*" unless told not to; the request carries only
  // the User-Agent of our own.
  CurlList headers(curl_slist_append(nullptr, "Accept:"));
  // The rest of a kept partial file, only if the file on the mirror is
  // still the one it began with (else the whole file, with status 200).
  if (offset_ > 0 && !partial_.validator().empty()) {
    const std::string ifRange = "If-Range: " + partial_.validator();
    curl_slist* more = curl_slist_append(headers.get(), ifRange.c_str());
    if (more == nullptr) return std::nullopt;
    headers.release();
    headers.reset(more);
  }
  return headers;
}

// What is asked of the mirror, and where it may send us.
void Transfer::setRequestOptions(CURL* h, curl_slist* headers) {
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  // The mirror knows the installer by this agent and version; it stays 1.1.1
  // whatever the program's own version.
  curl_easy_setopt(h, CURLOPT_USERAGENT, "PineLark-Quill-Setup/1.1.1");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  // libcurl keeps its own copy of the range text.
  const std::string range = std::to_string(offset_) + "-";
  if (offset_ > 0) curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // The proxy's tunnel reply is not an answer of the mirror.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
}

// The limits, the callbacks into this transfer and the trust rule.
void Transfer::setTransferOptions(CURL* h, char* errorBuffer) {
  // libcurl's own limit covers connecting and the handshake together; the
  // loop of perform() holds each to its own limit, this only replaces
  // libcurl's default of five minutes.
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
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
  applyTrust(h);
}

// Drives the transfer until libcurl is done with it, the current phase's
// limit or the context's deadline passes, or the context is cancelled.
Transfer::Ending Transfer::perform(CURLM* multi) {
  Ending end;
  int running = 1;
  while (true) {
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      end.stopped = true;
      return end;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) end.rc = msg->data.result;
      }
      return end;
    }
    const auto phase = phaseLeft();
    if (ctx_.done() || !phase) {
      end.stopped = true;
      return end;
    }
    waitForActivity(multi, *phase);
  }
}

// Waits for the sockets at most until the next limit, and a second at most,
// so that a cancel or a passed deadline is seen in time.
void Transfer::waitForActivity(CURLM* multi, Clock::duration phaseLeft) {
  auto wait = std::min<Clock::duration>({phaseLeft, ctx_.deadline() - Clock::now(), milliseconds(1000)});
  const int ms = static_cast<int>(std::chrono::ceil<milliseconds>(std::max<Clock::duration>(wait, {})).count());
  int events = 0;
  curl_multi_poll(multi, nullptr, 0, ms, &events);
  // A link gone quiet may be gone for good: what arrived goes to the
  // partial file now, where an interrupted run leaves it for the next.
  if (events == 0 && writing_) writer_.flush();
}

// The causes that only the loop knows of, for the report.
void Transfer::noteEnding(const Ending& end) {
  if (final_ && !end.stopped && end.rc == CURLE_OK && copied_ < asset_.Size) {
    trace_.Cause = "连接在内容收完前正常结束：已收到 " + std::to_string(copied_) + " / " + std::to_string(asset_.Size) + " 字节";
  }
  if (end.stopped) {
    trace_.TimeLimit = limitReached();
    if (trace_.TimeLimit.empty()) trace_.Cause = "传输被取消";
  }
}

// What the ended transfer comes to: the failure to report, or the verified
// package moved to `destination`.
Status Transfer::outcome(const std::string& destination, const Ending& end, const std::string& detail) {
  if (failure_) {
    if (failure_->detail().empty()) return fail(newError(failure_->text(), detail));
    return fail(*failure_);
  }
  if (!final_) {
    // A redirect that libcurl did not follow ends the transfer normally.
    if (!end.stopped && end.rc == CURLE_OK && status_ >= 300) return fail(statusError(status_, detail));
    return fail(connectFailed(detail));
  }
  if (!writer_.sync()) copyFailed_ = true;
  partial_.setSize(copied_);
  const std::string received = "\n已收到 " + std::to_string(copied_) + " / " + std::to_string(asset_.Size) + " 字节" +
                               (resumedFrom_ > 0 ? "（自第 " + std::to_string(resumedFrom_) + " 字节续传）" : "");
  if (copyFailed_ || copied_ > asset_.Size) {
    // A full disk, or more than the package: nothing worth going on with.
    spoiled_ = true;
    return fail(interrupted(detail + received + (copyFailed_ ? "；写入下载文件失败" : "")));
  }
  if (end.stopped || end.rc != CURLE_OK || copied_ != asset_.Size) return fail(interrupted(detail + received));
  if (const std::string got = sha_.hex(); got != asset_.SHA256) {
    spoiled_ = true;
    startOver_ = resumedFrom_ > 0;
    return fail(newError("安装包校验失败，不会安装该文件", "SHA-256 " + got + "，发布记录 " + asset_.SHA256 + received));
  }
  if (auto st = partial_.handOver(destination); !st) return st;
  out_.say("下载完成，完整性检查通过。");
  return {};
}

}  // namespace

Status download(TransferContext& ctx, const std::string& destination, UI& output, const Asset& asset,
                const DownloadLimits& limits) {
  auto url = parseAbsoluteURL(asset.URL);
  if (!url || strcasecmp(url->Scheme.c_str(), "https") != 0 || url->Host.empty()) return fail("下载地址无效");
  TransferContext derived(ctx);
  Partial partial(destination + ".partial");
  if (auto st = partial.adopt(); !st) return st;
  // A partial longer than the package cannot be its beginning.
  if (partial.size() > asset.Size) {
    if (auto st = partial.restart(); !st) return st;
  }
  Status st;
  // At most one more request, from the first byte: after a resume the
  // mirror would not continue, or the whole file failed its digest.
  for (int request = 0; request < 2; ++request) {
    Transfer transfer(derived, partial, output, asset, limits);
    st = transfer.run(destination);
    if (st) break;
    const bool again = transfer.startOver() && request == 0 && !derived.done();
    if (transfer.spoiled() && !again) {
      partial.remove();
      break;
    }
    if (!again) break;
    if (auto restarted = partial.restart(); !restarted) {
      partial.remove();
      break;
    }
  }
  // An attempt that wrote nothing leaves nothing; what it did write is
  // kept, also when the run is interrupted or killed, for the next one.
  if (!st && partial.exists() && partial.size() == 0) partial.remove();
  derived.cancel();
  return st;
}

PartialCheck checkPartial(const std::string& destination) {
  const std::string partial = destination + ".partial";
  using Kind = PartialCheck::Kind;
  struct stat st;
  if (::lstat(partial.c_str(), &st) != 0) return {};
  const bool ours = st.st_uid == ::geteuid();
  if (!ours) return {Kind::Unusable, "它属于其他用户", false};
  if (S_ISLNK(st.st_mode)) return {Kind::Unusable, "它是链接", true};
  if (S_ISDIR(st.st_mode)) return {Kind::Unusable, "它是文件夹", true};
  if (!S_ISREG(st.st_mode)) return {Kind::Unusable, "它不是普通文件", true};
  if (st.st_nlink > 1) return {Kind::Unusable, "它还有其他硬链接", true};
  Fd fd(::open(partial.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return {};
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return {};  // released with the descriptor
  if (errno == EWOULDBLOCK) return {Kind::HeldElsewhere, "", true};
  return {};
}

bool removeUnusablePartial(const std::string& destination) {
  const std::string partial = destination + ".partial";
  struct stat st;
  if (::lstat(partial.c_str(), &st) != 0) return errno == ENOENT;
  if (st.st_uid != ::geteuid()) return false;
  // A folder goes only when empty: what is inside is not known to be ours.
  if (S_ISDIR(st.st_mode)) return ::rmdir(partial.c_str()) == 0;
  return ::unlink(partial.c_str()) == 0;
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
