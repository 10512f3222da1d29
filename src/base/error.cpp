#include "base/error.h"

#include <cstring>

namespace pq {

struct Error::Node {
  std::string text;
  std::optional<Error> cause;
  std::optional<int> exitCode;
};

Error::Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

const std::string& Error::text() const { return node_->text; }

const Error* Error::cause() const { return node_->cause ? &*node_->cause : nullptr; }

bool Error::is(const Error& other) const { return node_ == other.node_; }

bool Error::wraps(const Error& other) const {
  for (const Error* e = this; e != nullptr; e = e->cause())
    if (e->is(other)) return true;
  return false;
}

Error newError(std::string text) {
  return Error(std::make_shared<const Error::Node>(Error::Node{std::move(text), std::nullopt, std::nullopt}));
}

Error wrapError(std::string text, Error cause) {
  std::string full = std::move(text) + cause.text();
  return Error(std::make_shared<const Error::Node>(Error::Node{std::move(full), std::move(cause), std::nullopt}));
}

Error newLaunchExitError(int code) {
  std::string text;
  if (code == 130 || code == 131) {
    text = "已退出 Quill，配置保留，可随时重新启动";
  } else {
    text = "Quill 已退出（退出码 " + std::to_string(code) + "）。配置保留；可在当前终端重新运行启动入口";
  }
  return Error(std::make_shared<const Error::Node>(Error::Node{std::move(text), std::nullopt, code}));
}

std::optional<int> findExitCode(const Error& error) {
  for (const Error* e = &error; e != nullptr; e = e->cause())
    if (e->node_->exitCode) return e->node_->exitCode;
  return std::nullopt;
}

const Error& errCancelled() {
  static const Error cancelled = newError("已取消，未完成本次配置");
  return cancelled;
}

Error osError(int err) { return newError(std::strerror(err)); }

Error osError(int err, const std::string& path) { return newError(path + ": " + std::strerror(err)); }

}  // namespace pq
