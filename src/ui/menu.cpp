#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>

#include "base/text.h"
#include "sys/platform.h"
#include "ui/keys.h"
#include "ui/menu_state.h"
#include "ui/terminal.h"
#include "ui/ui.h"

namespace pq {

namespace {

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Runs the model–update–view loop until the model quits, and gives back the
// final model: keys are read from `inFd`, a terminal, and the menu drawn on
// `outFd`.
Result<MenuState> runMenu(MenuState model, int inFd, int outFd) {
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

  // When what the decoder holds unfinished is given up.
  int64_t deadline = -1;
  while (cmd != Cmd::Quit) {
    struct timespec wait {};
    if (deadline >= 0) {
      const int64_t left = std::max<int64_t>(0, deadline - nowMs());
      wait = {static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000L};
    }
    int ready = platform::waitReadable(inFd, deadline >= 0 ? &wait : nullptr, (*raw)->waitMask());
    if (ready < 0 && errno != EINTR) return fail(osError(errno));
    if ((*raw)->takeResize()) {
      // Signals that came together give one redraw.
      auto now = windowSize(outFd, inFd);
      apply(ResizeMsg{now.Width, now.Height});
      render();
    }
    if (ready < 0) continue;
    std::vector<KeyMsg> keys;
    if (ready == 0) {
      keys = decoder.expire();
    } else {
      char buf[4096];
      ssize_t n = ::read(inFd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0 && errno != EIO) return fail(osError(errno));
      // End of input (or a hung-up terminal) ends the menu like a cancel.
      if (n <= 0)
        keys = {KeyMsg{.Type = Key::CtrlC}};
      else
        keys = decoder.feed(std::string_view(buf, static_cast<size_t>(n)));
    }
    const int waitMs = decoder.waitMs();
    deadline = waitMs >= 0 ? nowMs() + waitMs : -1;
    // Every key of the read counts, in order; they are drawn once.
    const int64_t at = nowMs();
    for (auto& k : keys) {
      k.AtMs = at;
      apply(k);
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
  MenuState model = newMenuState(shown.Title, shown.Labels, options, def);
  // The answers typed in line mode pick the same items here.
  model.numbers = options;
  auto at = showMenu(std::move(model), [&](std::optional<size_t> i) {
    record(std::string(prompt) + (i ? options[*i] : std::string()));
  });
  if (!at) return fail(at.error());
  return options[*at];
}

Result<size_t> UI::showMenu(MenuState model, const std::function<void(std::optional<size_t>)>& recordAnswer) {
  endProgress();
  dropTypedAhead();
  if (!::isatty(inFd_)) {
    // Standard input stopped being a terminal: ask for the item's number.
    std::vector<std::string> numbers;
    for (size_t i = 0; i < model.labels.size(); ++i) numbers.push_back(std::to_string(i + 1));
    say("%s", model.title.c_str());
    for (size_t i = 0; i < model.labels.size(); ++i) say("%zu) %s", i + 1, model.labels[i].c_str());
    return askNumber("输入编号 [默认 " + numbers[static_cast<size_t>(model.index)] + "]：",
                     static_cast<size_t>(model.index), numbers);
  }
  auto final = runMenu(std::move(model), inFd_, screenFd_);
  if (!final) return fail(final.error());
  if (final->aborted || !final->done) {
    recordAnswer(std::nullopt);
    return fail(errCancelled());
  }
  recordAnswer(static_cast<size_t>(final->index));
  return static_cast<size_t>(final->index);
}

}  // namespace pq
