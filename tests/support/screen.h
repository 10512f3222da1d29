// A small model of a terminal screen for checking what drawn output leaves
// behind: printable UTF-8 with display widths, automatic wrapping, carriage
// return, line feed, cursor up (CUU), erase below (ED 0) and erase line
// (EL 0). Other escape sequences are ignored. Lines that scroll off the top
// are kept as history.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pqtest {

class Screen {
 public:
  Screen(int width, int height);
  void feed(std::string_view bytes);
  // History and screen rows, trailing blanks cut, trailing empty rows dropped.
  std::vector<std::string> lines() const;
  bool cursorVisible() const { return cursorVisible_; }

 private:
  void put(const std::string& glyph, int width);
  void lineFeed();
  void csi(const std::string& params, char final);

  int width_;
  int height_;
  std::vector<std::vector<std::string>> rows_;  // one cell per column; "" behind a wide glyph
  std::vector<std::string> history_;
  int row_ = 0;
  int col_ = 0;
  bool pendingWrap_ = false;
  bool cursorVisible_ = true;
  std::string partial_;  // an unfinished UTF-8 or escape sequence
};

// Joins lines with "\n".
std::string joinLines(const std::vector<std::string>& lines);

}  // namespace pqtest
