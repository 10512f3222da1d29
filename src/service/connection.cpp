#include "service/connection.h"

#include "base/build_info.h"
#include "base/diagnostics.h"
#include "base/lines.h"
#include "base/redact.h"
#include "service/models.h"
#include "ui/model_filter.h"
#include "ui/ui.h"

namespace pq {

namespace {

const char* outcomeMessage(AccessKind kind) {
  if (kind == AccessKind::Key) return "Key 未通过验证，请复制完整 API Key。";
  if (kind == AccessKind::Permission) return "访问被拒绝，请检查 Key 分组或服务访问限制。";
  if (kind == AccessKind::Unsupported) return "该地址未提供模型列表接口，请核对 API 地址。";
  if (kind == AccessKind::Limit) return "服务暂时限制请求，请稍后重试并检查账户状态。";
  if (kind == AccessKind::Redirect) return "API 地址发生跳转，请使用最终 API 地址；Key 未发送给跳转地址。";
  if (kind == AccessKind::Empty) return "模型列表为空，请检查分组权限。";
  if (kind == AccessKind::Group) return "当前 Key 没有返回 Quill 文本模型，请重新选择 Quill / OpenAI 分组。";
  if (kind == AccessKind::Invalid) return "服务返回的模型列表无法识别，请核对地址。";
  return "网络连接未完成，请检查网络或稍后重试。";
}

// A new key is the likely fix for these; for the rest, retrying is.
const char* defaultAnswer(AccessKind kind) {
  switch (kind) {
    case AccessKind::Key:
    case AccessKind::Permission:
    case AccessKind::Empty:
    case AccessKind::Group:
      return "2";
    default:
      return "1";
  }
}

// A PineLark key from the wrong group lists only non-text models; that
// would only show up later as a failing Quill, so it is caught here.
bool seesTextModel(const std::vector<std::string>& models) {
  for (const auto& id : models)
    if (id.starts_with("gpt-") && !specialModel(id)) return true;
  return false;
}

}  // namespace

Result<Connection> connection(App& app, const std::string& base) {
  UI& ui = app.UI;
  Connection c{base, {}, {}};
  ui.say("\n=== 第 2 步：填写 Key，检查连接 ===");
  std::string keyPage = std::string(build::backupURL()) + "/";
  ui.say("%s%s%s", "获取 Key：", keyPage.c_str(), " → 登录 → API 密钥 → 创建用于 Quill / OpenAI 分组的 Key。");
  ui.say("Mac 用 Command+V 粘贴；Linux 通常使用 Ctrl+Shift+V 或终端右键粘贴。字符隐藏是正常现象。");
  ui.say("第三方服务请使用它自己的 Key。不会把第三方 Key 发给本站。");
  auto key = ui.key();
  if (!key) return fail(key.error());
  c.Key = std::move(*key);
  addSecret(c.Key);

  while (true) {
    ui.say("正在读取模型列表，不生成内容、不发起收费模型调用……");
    Access access = app.check(c.Base, c.Key);
    if (access.OK && isLineAddress(c.Base) && !seesTextModel(access.Models)) access = Access{false, AccessKind::Group, {}};
    if (access.OK) {
      c.Models = std::move(access.Models);
      break;
    }

    ui.say("%s", outcomeMessage(access.Kind));
    diagnose(access.Detail);
    ui.say("尚未保存配置。1) 重试  2) 重新粘贴 Key  0) 取消");
    std::vector<std::string> options = {"1", "2", "0"};
    if (isLineAddress(c.Base)) {
      ui.say("3) 切换主 / 备用线路后重试");
      options.push_back("3");
    }
    std::string def = defaultAnswer(access.Kind);
    auto answer = ui.choice("选择下一步 [默认 " + def + "]：", def, options);
    if (!answer) return fail(answer.error());
    if (*answer == "0") return fail(errCancelled());
    if (*answer == "2") {
      auto fresh = ui.key();
      if (!fresh) return fail(fresh.error());
      c.Key = std::move(*fresh);
      addSecret(c.Key);
    } else if (*answer == "3") {
      c.Base = std::string(c.Base == build::primaryURL() ? build::backupURL() : build::primaryURL());
      ui.say("本次检查使用：%s", c.Base.c_str());
    }
  }
  ui.say("连接检查通过。实际额度和模型生成能力尚未验证。");
  return c;
}

}  // namespace pq
