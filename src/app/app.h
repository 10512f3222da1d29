// The application context of one run. It knows no subsystem: every
// subsystem takes it by reference, and the wizard sits on top of them all.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/types.h"

namespace pq {

class UI;

struct App {
  std::string Home;
  std::string Root;
  std::string QuillHome;
  std::string Workspace;
  std::string OS;
  std::string Arch;
  pq::UI& UI;
  // The service check; always the model-listing check outside tests.
  std::function<Access(std::string_view base, std::string_view key)> check;
  bool NeedsTerminalRefresh = false;
};

// Builds the context from the environment. Creates nothing on disk.
Result<App> newApp(pq::UI& ui);

std::string identityNotice(int euid, std::string_view home);

// The setup wizard.
Status configure(App& app);

}  // namespace pq
