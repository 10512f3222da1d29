// Fetching a release package over HTTPS into a file, with progress, stall
// detection and size and digest checks. The package is streamed once to the
// disk and never held in memory.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/types.h"

namespace pq {

class UI;

// A cancellation token with an optional deadline. A child is cancelled with
// its parent and never outlives the parent's deadline. cancel() is safe from
// any thread and more than once.
class TransferContext {
 public:
  using Clock = std::chrono::steady_clock;

  TransferContext() = default;
  explicit TransferContext(Clock::duration limit);
  // A child: cancelled with its parent, and never outliving its deadline.
  explicit TransferContext(TransferContext& parent);
  ~TransferContext();
  TransferContext(const TransferContext&) = delete;
  TransferContext& operator=(const TransferContext&) = delete;

  void cancel();
  // Cancelled, or past the deadline.
  bool done() const;
  Clock::time_point deadline() const { return deadline_; }

  // `fn` runs on the cancelling thread when cancel() is first called (at
  // once when already cancelled); the id removes it again.
  int onCancel(std::function<void()> fn);
  void removeListener(int id);

 private:
  TransferContext* parent_ = nullptr;
  int parentListener_ = -1;
  Clock::time_point deadline_ = Clock::time_point::max();
  std::atomic<bool> cancelled_{false};
  std::mutex mu_;
  std::map<int, std::function<void()>> listeners_;
  int nextId_ = 0;
};

struct DownloadLimits {
  std::chrono::milliseconds Connect{30000};  // name, TCP and the proxy's tunnel, up to the TLS handshake
  std::chrono::milliseconds Handshake{20000};
  std::chrono::milliseconds Headers{30000};  // from the request to the end of the response headers
  std::chrono::milliseconds Stall{90000};    // without a byte of the body
  std::chrono::milliseconds Tick{2000};      // progress lines
  // After this long without a byte the progress line says so, counting the
  // seconds, so that a stalled transfer does not look frozen.
  std::chrono::milliseconds StallNotice{5000};
};

// Fetches `asset` into `destination` and hands it over only when its length
// and SHA-256 match. Progress and the two status lines go to `output`.
//
// The bytes arrive in `destination` + ".partial" (0600, held by this run's
// liveness lock while it writes), and a transfer that breaks off leaves
// them there, also when the run is interrupted or killed: the next call
// asks only for the rest ("Range", with "If-Range" naming the ETag or date
// of the response that began the file, kept in ".partial.validator"
// beside it). A mirror that answers with the whole file starts it over; one
// that refuses the range or answers another starts it over with one more
// request; a resumed file that fails its digest is fetched once more from
// the first byte before the digest failure is reported. A partial that
// another living run holds, or that is not this user's plain file, is
// never touched.
[[nodiscard]] Status download(TransferContext& ctx, const std::string& destination, UI& output, const Asset& asset,
                              const DownloadLimits& limits = {});

// What stands at the partial file of a download into `destination`, for
// the installation to settle before its attempts (download() refuses to
// touch anything but a usable one): nothing or a partial of ours; one
// another living run holds; or something no attempt can use (a link, a
// special file, a folder, a file with other hard links, another user's
// file), with the reason in the user's words and whether it is this
// user's own, which may then be removed.
struct PartialCheck {
  enum class Kind { Usable, HeldElsewhere, Unusable };
  Kind kind = Kind::Usable;
  std::string why;
  bool ours = false;
};
PartialCheck checkPartial(const std::string& destination);

// Removes an unusable partial of this user's (checkPartial): the name
// only, never what a link points to nor a folder's contents. False when
// it could not go.
bool removeUnusablePartial(const std::string& destination);

// The SHA-256 of the whole regular file as 64 lowercase hexadecimal digits.
Result<std::string> fileHash(const std::string& path);

}  // namespace pq
