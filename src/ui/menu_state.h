// The arrow-key menu as a model of a model–update–view loop: a value that
// `Update` turns into a changed copy for each message and `View` draws. Kept
// free of the terminal so that it can be tested with plain values.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ui/keys.h"

namespace pq {

// Digits typed within this many milliseconds of each other form one number.
inline constexpr int64_t kDigitJoinMs = 700;

// The window changed size: the menu shows as many items as fit.
struct ResizeMsg {
  int Width = 0;
  int Height = 0;
};

using Msg = std::variant<KeyMsg, ResizeMsg>;

enum class Cmd { None, Quit };

struct MenuState {
  std::string title;
  std::vector<std::string> labels;
  std::vector<std::string> values;
  long index = 0;
  bool done = false;
  bool aborted = false;
  // What the line-mode form of the same question calls each item ("1",
  // "0", ...; empty for none): typing it moves the highlight there.
  std::vector<std::string> numbers;
  // The number being typed, and when its last digit came.
  std::string typed;
  int64_t typedAt = 0;
  // "/" opens a filter line that keeps the labels containing its text.
  bool filterable = false;
  bool filtering = false;
  std::string filter;
  // Rows of the window (0: unknown); a short window shows fewer items.
  long height = 0;

  Cmd Init() const { return Cmd::None; }
  std::pair<MenuState, Cmd> Update(const Msg& msg) const;
  std::string View() const;

  // The positions of the items the filter keeps, in order.
  std::vector<long> shown() const;
  // How many items the window shows at most, and which of its lines show.
  struct Layout {
    bool leadBlank = true;
    bool title = true;
    bool help = true;
    bool gapBlank = true;
    long items = 10;
    bool counter = false;
  };
  Layout layout() const;
  // The line under the title that names the keys.
  std::string help() const;
};

// A fresh menu with the last value equal to `def` highlighted (the first
// item when none is).
MenuState newMenuState(std::string_view title, const std::vector<std::string>& labels,
                       const std::vector<std::string>& values, std::string_view def);

// The title and the item labels that a numbered prompt gets as a menu.
struct MenuLabels {
  std::string Title;
  std::vector<std::string> Labels;
};
MenuLabels menuLabels(std::string_view prompt, const std::vector<std::string>& options);

}  // namespace pq
