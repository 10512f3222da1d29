#include "app/wizard.h"

#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "base/build_info.h"
#include "base/text.h"
#include "launch/launch.h"
#include "runtime/command.h"
#include "runtime/install.h"
#include "runtime/locate.h"
#include "service/base_address.h"
#include "service/connection.h"
#include "store/environment.h"
#include "store/leftovers.h"
#include "store/profiles.h"
#include "sys/process.h"
#include "ui/ui.h"

namespace pq {

namespace {

void printBanner(App& app) {
  std::string label = platformLabel(app.OS, app.Arch);
  app.UI.say("\n╭─ PineLark · Quill CLI 配置向导 ─╮\n  %s\n  %s · v%s\n╰───────────────────────────────╯",
             std::string(build::makerURL()).c_str(), label.c_str(), std::string(build::kVersion).c_str());
}

// Step 1: a compatible Quill, found or installed; also decides whether this
// terminal already finds the managed command.
Result<std::string> stepQuill(App& app) {
  app.UI.say("\n=== 第 1 步：检查 Quill ===");
  if (auto ready = prepareEnvironment(app); !ready) return fail(ready.error());
  // Before the search, so that no half-unpacked tree of a killed run is seen.
  sweepRunLeftovers(app, app.QuillHome);
  std::string quill;
  {
    // The probes take seconds; keys typed meanwhile must not run into the
    // lines below nor answer the next question.
    UI::Quiet quiet(app.UI);
    quill = findQuill(app);
  }

  const char* path = std::getenv("PATH");
  app.NeedsTerminalRefresh = !pathContains(path ? path : "", commandDir(app));
  if (auto onPath = lookPath("quill"); onPath && !quill.empty()) {
    auto resolved = absolutePath(resolveCommand(app, *onPath));
    if (resolved && *resolved == quill) app.NeedsTerminalRefresh = false;
  }

  if (!quill.empty()) {
    app.UI.say("已有可用 Quill，直接复用。");
    return quill;
  }
  return installRuntime(app);
}

// The service and, for the PineLark service, its line: the base address.
Result<std::string> chooseService(App& app) {
  UI& ui = app.UI;
  if (!ui.interactive()) ui.say("\n选择服务：1) PineLark（默认）  2) 自己的第三方服务（高级）  0) 取消");
  auto service = ui.choice("输入编号 [默认 1]：", "1", {"1", "2", "0"});
  if (!service) return fail(service.error());
  if (*service == "0") return fail(errCancelled());

  if (*service == "1") {
    if (!ui.interactive()) ui.say("1) 主线路（默认）  2) 备用线路");
    auto line = ui.choice("选择线路 [默认 1]：", "1", {"1", "2"});
    if (!line) return fail(line.error());
    return std::string(*line == "2" ? build::backupURL() : build::primaryURL());
  }
  while (true) {
    auto typed = ui.line("填写第三方 HTTPS API 地址（回车取消）：");
    if (!typed) return fail(typed.error());
    if (typed->empty()) return fail(errCancelled());
    auto base = normalizeBase(*typed);
    if (base) return *base;
    ui.say("地址格式不正确，请重新填写。");
  }
}

}  // namespace

std::string platformLabel(const OS& os, std::string_view arch) {
  if (os.isLinux() && arch == "amd64") return "Linux · x64";
  if (os.isLinux() && arch == "arm64") return "Linux · ARM64";
  if (os.isDarwin() && arch == "amd64") return "macOS · Intel (x64)";
  if (os.isDarwin() && arch == "arm64") return "macOS · Apple Silicon (ARM64)";
  return os.name() + " / " + std::string(arch);
}

void printSummary(App& app, const std::string& model, const std::string& base, const Saved& saved) {
  UI& ui = app.UI;
  ui.say("\n=== 第 4 步：配置已保存，可以启动 ===");
  ui.say("模型：%s\n线路：%s", model.c_str(), base.c_str());
  ui.say("Key 与模型列表检查通过；尚未发起收费模型调用。");
  if (app.NeedsTerminalRefresh) {
    ui.say("选择“现在启动”会在当前窗口直接进入 Quill，沿用当前用户和权限。");
  } else {
    ui.say("当前终端已经能找到 quill，将继续使用本窗口。");
  }
  // New terminals load the command only through the PATH blocks, which are
  // not written when another tool's command entry stands in the way.
  if (saved.CommandInstalled) {
    ui.say("备用入口会切换默认线路；以后打开的 Bash / Zsh 终端会自动加载命令。");
  } else {
    ui.say("备用入口会切换默认线路。");
  }
  for (const auto& launcher : saved.Launchers) {
    ui.say("启动入口：%s", launcher.c_str());
    if (endsWith(launcher, ".sh")) ui.say("终端启动命令：sh %s", shellQuote(launcher).c_str());
  }
  ui.say("工作文件夹：%s", app.Workspace.c_str());
  ui.say("启动后直接输入需求。首次信任目录时，请核对目录；连接失败可使用备用入口。");
  if (app.OS.isLinux()) ui.say("无桌面环境时，直接在终端运行上方 .sh 启动入口即可；新终端也可直接输入 quill。");
  if (!ui.interactive()) ui.say("1) 现在启动  2) 稍后使用启动入口");
}

Status configure(App& app) {
  UI& ui = app.UI;
  printBanner(app);
  if (!app.OS.supported()) return fail("请使用 Windows 专用配置包");
  if (auto h = checkHome(app); !h) return h;
  ui.say("%s", identityNotice(static_cast<int>(::geteuid()), app.Home).c_str());
  ui.say(
      "仅配置 CLI 命令行：检测环境 → 安装 CLI → 配置服务 → 完成。\n方向键选择 · Enter 确认 · Esc 取消；仅地址和 Key "
      "需要输入。");
  ui.say("安装在当前用户目录；先备份再合并默认配置，保留已有 MCP、权限和 auth.json。");
  auto start = ui.choice("开始部署", "1", {"1", "2"});
  if (!start) return fail(start.error());
  if (*start != "1") return fail(errCancelled());

  auto quill = stepQuill(app);
  if (!quill) return fail(quill.error());

  auto base = chooseService(app);
  if (!base) return fail(base.error());

  auto conn = connection(app, *base);
  if (!conn) return fail(conn.error());
  auto chosen = ui.model(conn->Models);
  if (!chosen) return fail(chosen.error());

  std::optional<UI::Quiet> quiet(std::in_place, app.UI);
  auto saved = save(app, *quill, conn->Base, conn->Key, *chosen);
  quiet.reset();
  if (!saved) return fail(saved.error());
  printSummary(app, *chosen, conn->Base, *saved);

  auto next = ui.choice("选择下一步 [回车启动]：", "1", {"1", "2"});
  if (!next) return fail(next.error());
  if (*next != "1") return {};
  if (app.NeedsTerminalRefresh) return launchWithRefreshedTerminal(app, saved->Profile);
  return launch(app, saved->Profile);
}

}  // namespace pq
