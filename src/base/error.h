// Error values shared by every subsystem. Copies share one immutable node,
// so wrapping is cheap and identity (for errCancelled) survives copying.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pq {

class Error {
 public:
  // The whole sentence shown to the user: for a wrapped error, the fixed
  // text followed by the cause's text.
  const std::string& text() const;
  // The wrapped cause, or null.
  const Error* cause() const;
  // The technical cause behind the text (the system's own error text, what
  // the transfer library reported), kept out of the text and shown only in
  // the diagnostic mode; empty when there is none.
  const std::string& detail() const;
  // Identity, never text: two errors are the same only when one was copied
  // from the other.
  bool is(const Error& other) const;
  // True when this error or any error in its cause chain is `other`.
  bool wraps(const Error& other) const;

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node);
  std::shared_ptr<const Node> node_;

  friend Error newError(std::string text);
  friend Error newError(std::string text, std::string detail);
  friend Error wrapError(std::string text, Error cause);
  friend Error newLaunchExitError(int code);
  friend std::optional<int> findExitCode(const Error& error);
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

Error newError(std::string text);
// An error whose technical cause `detail` is shown only in the diagnostic mode.
Error newError(std::string text, std::string detail);
// The text of the result is `text` immediately followed by the cause's text.
Error wrapError(std::string text, Error cause);
// A fixed text that replaces `cause` on screen; the cause's text and details
// stay as the detail, for the diagnostic mode.
Error keepCause(std::string text, const Error& cause);
// The error that carries the exit status of a program run in the terminal.
Error newLaunchExitError(int code);
// The code of the first launch exit error in the chain, if any.
std::optional<int> findExitCode(const Error& error);

// The one value of a cancelled run: "已取消，未完成本次配置".
const Error& errCancelled();
// An operating-system failure, for errors without a message of their own:
// the common ones in Chinese, any other by its number; the system's own text
// is the error's detail.
Error osError(int err);
// The same, naming the path.
Error osError(int err, const std::string& path);
// The same, naming the operation and the path, in both modes:
// "创建临时文件 /path/…：没有权限".
Error osError(int err, std::string_view operation, const std::string& path);
// The Chinese text osError gives for `err`.
std::string systemErrorText(int err);

inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }
inline std::unexpected<Error> fail(std::string text) { return std::unexpected(newError(std::move(text))); }

}  // namespace pq
