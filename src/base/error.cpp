#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace pq {

struct Error::Node {
  std::string text;
  std::optional<Error> cause;
  std::optional<int> exitCode;
  std::string detail;
};

Error::Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

const std::string& Error::text() const { return node_->text; }

const Error* Error::cause() const { return node_->cause ? &*node_->cause : nullptr; }

const std::string& Error::detail() const { return node_->detail; }

bool Error::is(const Error& other) const { return node_ == other.node_; }

bool Error::wraps(const Error& other) const {
  for (const Error* e = this; e != nullptr; e = e->cause())
    if (e->is(other)) return true;
  return false;
}

Error newError(std::string text) {
  return Error(std::make_shared<const Error::Node>(Error::Node{std::move(text), std::nullopt, std::nullopt, {}}));
}

Error newError(std::string text, std::string detail) {
  return Error(
      std::make_shared<const Error::Node>(Error::Node{std::move(text), std::nullopt, std::nullopt, std::move(detail)}));
}

Error wrapError(std::string text, Error cause) {
  std::string full = std::move(text) + cause.text();
  return Error(std::make_shared<const Error::Node>(Error::Node{std::move(full), std::move(cause), std::nullopt, {}}));
}

Error keepCause(std::string text, const Error& cause) {
  std::string detail = cause.text();
  for (const Error* e = &cause; e != nullptr; e = e->cause())
    if (!e->detail().empty()) detail += "\n" + e->detail();
  return newError(std::move(text), std::move(detail));
}

Error newLaunchExitError(int code) {
  std::string text;
  if (code == 130 || code == 131) {
    text = "已退出 Quill，配置保留，可随时重新启动";
  } else {
    text = "Quill 已退出（退出码 " + std::to_string(code) + "）。配置保留；可在当前终端重新运行启动入口";
  }
  return Error(std::make_shared<const Error::Node>(Error::Node{std::move(text), std::nullopt, code, {}}));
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

std::string systemErrorText(int err) {
  switch (err) {
    case ENOSPC:
      return "磁盘空间不足";
    case EDQUOT:
      return "超出磁盘配额";
    case EACCES:
    case EPERM:
      return "没有权限";
    case EROFS:
      return "文件系统是只读的";
    case ENOENT:
      return "文件或目录不存在";
    case ENAMETOOLONG:
      return "文件名或路径过长";
    case EMLINK:
      return "链接数过多";
    case ELOOP:
      return "路径是符号链接，或符号链接层数过多";
    case EIO:
      return "磁盘读写错误";
    case EEXIST:
      return "文件已存在";
    case ENOTDIR:
      return "路径中有一项不是目录";
    case EISDIR:
      return "目标是一个目录";
    case EFBIG:
      return "文件过大";
    case ENOTEMPTY:
      return "目录不为空";
    case EBUSY:
    case ETXTBSY:
      return "文件正在使用中";
    case ENOMEM:
      return "内存不足";
    case EMFILE:
    case ENFILE:
      return "打开的文件过多";
    case ENOEXEC:
      return "不是可以运行的程序";
    default:
      return "系统操作失败（错误码 " + std::to_string(err) + "）";
  }
}

namespace {

// The system's own words, for the diagnostic mode.
std::string systemDetail(int err) { return std::string(std::strerror(err)) + " (errno " + std::to_string(err) + ")"; }

}  // namespace

Error osError(int err) { return newError(systemErrorText(err), systemDetail(err)); }

Error osError(int err, std::string_view operation, const std::string& path) {
  return newError(std::string(operation) + " " + path + "：" + systemErrorText(err),
                  std::string(operation) + " " + path + ": " + systemDetail(err));
}

Error osError(int err, const std::string& path) {
  return newError(path + "：" + systemErrorText(err), path + ": " + systemDetail(err));
}

}  // namespace pq
