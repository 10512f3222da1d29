#include <unistd.h>

#include <cerrno>

#include "base/platform.h"
#include "base/text.h"
#include "ui/keys.h"
#include "ui/menu_state.h"
#include "ui/terminal.h"
#include "ui/ui.h"

namespace pq {

namespace {

// The line of the view that holds the highlighted item, or -1.
int highlightedLine(const std::string& view) {
  int line = 0;
  for (size_t at = 0; at < view.size(); ++line) {
    constexpr std::string_view kMarker = "  › ";
    if (view.compare(at, kMarker.size(), kMarker) == 0) return line;
    size_t nl = view.find('\n', at);
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return -1;
}

// Runs the model–update–view loop over a terminal until the model quits,
// and gives back the final model. `escWaitMs` is how long a lone Esc waits
// for the rest of a sequence.
Result<menuState> runMenu(menuState model, int inFd, int outFd, int escWaitMs = kEscWaitMs) {
  auto raw = RawTerminal::enter(inFd, outFd);
  if (!raw) return fail(raw.error());
  InlineRenderer renderer(outFd);
  KeyDecoder decoder;
  auto render = [&] {
    std::string view = model.View();
    renderer.draw(view, windowSize(outFd, inFd), highlightedLine(view));
  };
  Cmd cmd = model.Init();
  render();

  auto apply = [&](const Msg& msg) {
    auto [next, c] = model.Update(msg);
    model = std::move(next);
    cmd = c;
    render();
  };

  while (cmd != Cmd::Quit) {
    struct timespec wait = {0, static_cast<long>(escWaitMs) * 1000000L};
    int ready = platform::waitReadable(inFd, decoder.pending() ? &wait : nullptr, (*raw)->waitMask());
    if (ready < 0 && errno != EINTR) return fail(osError(errno));
    if ((*raw)->takeResize()) {
      auto size = windowSize(outFd, inFd);
      apply(ResizeMsg{size.Width, size.Height});
    }
    if (ready < 0) continue;
    std::vector<std::string> keys;
    if (ready == 0) {
      keys = decoder.expire();
    } else {
      char buf[256];
      ssize_t n = ::read(inFd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0 && errno != EIO) return fail(osError(errno));
      // End of input (or a hung-up terminal) ends the menu like a cancel.
      if (n <= 0)
        keys = {"ctrl+c"};
      else
        keys = decoder.feed(std::string_view(buf, static_cast<size_t>(n)));
    }
    for (const auto& k : keys) {
      apply(KeyMsg{k});
      if (cmd == Cmd::Quit) break;
    }
  }
  return model;
}

}  // namespace

Result<std::string> UI::menu(std::string_view prompt, std::string_view def, const std::vector<std::string>& options) {
  MenuLabels shown = menuLabels(prompt, options);
  return selectMenu(shown.Title, shown.Labels, options, def);
}

Result<std::string> UI::selectMenu(std::string_view title, const std::vector<std::string>& labels,
                                   const std::vector<std::string>& values, std::string_view def) {
  if (labels.empty() || labels.size() != values.size()) return fail("菜单没有可选项");
  menuState model = newMenuState(title, labels, values, def);
  if (!::isatty(inFd_)) {
    // Standard input stopped being a terminal: ask for the item's number.
    std::vector<std::string> numbers;
    for (size_t i = 0; i < labels.size(); ++i) numbers.push_back(std::to_string(i + 1));
    say("%s", std::string(title).c_str());
    for (size_t i = 0; i < labels.size(); ++i) say("%zu) %s", i + 1, labels[i].c_str());
    std::string prompt = "输入编号 [默认 " + numbers[model.index] + "]：";
    while (true) {
      auto answer = line(prompt);
      if (!answer) return fail(answer.error());
      std::string a = answer->empty() ? numbers[model.index] : *answer;
      for (size_t i = 0; i < numbers.size(); ++i)
        if (numbers[i] == a) return values[i];
      std::string all;
      for (const auto& n : numbers) all += (all.empty() ? "" : "、") + n;
      say("编号不正确，请输入 %s。", all.c_str());
    }
  }
  auto final = runMenu(std::move(model), inFd_, outFd_);
  if (!final) return fail(final.error());
  if (final->aborted || !final->done) return fail(errCancelled());
  return final->values[final->index];
}

}  // namespace pq
