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

// Runs the model–update–view loop over a terminal until the model quits,
// and gives back the final model. `escWaitMs` is how long a lone Esc waits
// for the rest of a sequence.
Result<menuState> runMenu(menuState model, int inFd, int outFd, int escWaitMs = kEscWaitMs) {
  auto raw = RawTerminal::enter(inFd, outFd);
  if (!raw) return fail(raw.error());
  InlineRenderer renderer(outFd);
  KeyDecoder decoder;
  Cmd cmd = model.Init();
  auto render = [&] {
    auto size = windowSize(outFd, inFd);
    if (cmd == Cmd::Quit)
      renderer.finish(model.View(), size);
    else
      renderer.draw(model.View(), size);
  };
  auto apply = [&](const Msg& msg) {
    auto [next, c] = model.Update(msg);
    model = std::move(next);
    cmd = c;
  };
  auto size = windowSize(outFd, inFd);
  apply(ResizeMsg{size.Width, size.Height});
  // Keys typed before the menu was on the screen were meant for something
  // else (a second Enter for the question before): they must not answer it.
  (*raw)->discardInput();
  render();

  while (cmd != Cmd::Quit) {
    struct timespec wait = {0, static_cast<long>(escWaitMs) * 1000000L};
    int ready = platform::waitReadable(inFd, decoder.pending() ? &wait : nullptr, (*raw)->waitMask());
    if (ready < 0 && errno != EINTR) return fail(osError(errno));
    if ((*raw)->takeResize()) {
      // Signals that came together give one redraw.
      auto now = windowSize(outFd, inFd);
      apply(ResizeMsg{now.Width, now.Height});
      render();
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
    // Keys that came in one read are drawn once.
    for (const auto& k : keys) {
      apply(KeyMsg{k});
      if (cmd == Cmd::Quit) break;
    }
    if (!keys.empty()) render();
  }
  return model;
}

}  // namespace

Result<std::string> UI::menu(std::string_view prompt, std::string_view def, const std::vector<std::string>& options) {
  MenuLabels shown = menuLabels(prompt, options);
  if (shown.Labels.empty()) return fail("菜单没有可选项");
  menuState model = newMenuState(shown.Title, shown.Labels, options, def);
  // The answers typed in line mode pick the same items here.
  model.numbers = options;
  return showMenu(std::move(model));
}

Result<std::string> UI::selectMenu(std::string_view title, const std::vector<std::string>& labels,
                                   const std::vector<std::string>& values, std::string_view def) {
  if (labels.empty() || labels.size() != values.size()) return fail("菜单没有可选项");
  return showMenu(newMenuState(title, labels, values, def));
}

Result<std::string> UI::showMenu(menuState model) {
  if (!::isatty(inFd_)) {
    const auto& title = model.title;
    const auto& labels = model.labels;
    const auto& values = model.values;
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
