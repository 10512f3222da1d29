// The arrow-key menu as a model of a model–update–view loop: a value that
// `Update` turns into a changed copy for each message and `View` draws. Kept
// free of the terminal so that it can be tested with plain values.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace pq {

// One key press, by name: "up", "down", "enter", "esc", "ctrl+c", or the
// typed text itself ("j", "q", "Q", a pasted run of characters).
struct KeyMsg {
  std::string Name;
};

// The window changed size; nothing in the menu depends on it.
struct ResizeMsg {
  int Width = 0;
  int Height = 0;
};

using Msg = std::variant<KeyMsg, ResizeMsg>;

enum class Cmd { None, Quit };

struct menuState {
  std::string title;
  std::vector<std::string> labels;
  std::vector<std::string> values;
  long index = 0;
  bool done = false;
  bool aborted = false;

  Cmd Init() const { return Cmd::None; }
  std::pair<menuState, Cmd> Update(const Msg& msg) const;
  std::string View() const;
};

// A fresh menu with the last value equal to `def` highlighted (the first
// item when none is).
menuState newMenuState(std::string_view title, const std::vector<std::string>& labels,
                       const std::vector<std::string>& values, std::string_view def);

// The title and the item labels that a numbered prompt gets as a menu.
struct MenuLabels {
  std::string Title;
  std::vector<std::string> Labels;
};
MenuLabels menuLabels(std::string_view prompt, const std::vector<std::string>& options);

}  // namespace pq
