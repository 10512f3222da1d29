// A small model of a terminal screen for checking what drawn output leaves
// behind: printable UTF-8 with display widths, automatic wrapping, carriage
// return, line feed, cursor up (CUU), erase below (ED 0) and erase line
// (EL 0). Other escape sequences are ignored. Lines that scroll off the top
// are kept as history. It behaves as tmux does by default where terminals
// differ: clearing the whole screen (ED 2, or ED 0 from the top-left
// corner) first copies the screen into the history, and a resize rewraps
// every line, keeps the cursor on its line and, when the window gets
// shorter, drops the rows below the cursor before pushing rows off the top.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pqtest {

class Screen {
 public:
  Screen(int width, int height);
  void feed(std::string_view bytes);
  // The window's new size; `rewrap` false keeps rows as they are, cut or
  // padded, as terminals without rewrapping do.
  void resize(int width, int height, bool rewrap = true);
  // History and screen rows, trailing blanks cut, trailing empty rows dropped.
  std::vector<std::string> lines() const;
  // Screen rows only, as lines() gives them.
  std::vector<std::string> screenLines() const;
  bool cursorVisible() const { return cursorVisible_; }

 private:
  struct Row {
    std::vector<std::string> cells;  // one per column; "" behind a wide glyph
    bool wrapped = false;            // the line goes on in the next row
  };
  Row blankRow() const { return Row{std::vector<std::string>(width_, " "), false}; }
  void put(const std::string& glyph, int width);
  void lineFeed();
  void csi(const std::string& params, char final);
  void resizeHeight(int height);
  void rewrapTo(int width);

  int width_;
  int height_;
  std::vector<Row> rows_;
  std::vector<Row> history_;
  int row_ = 0;
  int col_ = 0;
  bool pendingWrap_ = false;
  bool cursorVisible_ = true;
  std::string partial_;  // an unfinished UTF-8 or escape sequence
};

// Joins lines with "\n".
std::string joinLines(const std::vector<std::string>& lines);

}  // namespace pqtest
