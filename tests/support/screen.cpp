#include "support/screen.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>

namespace pqtest {

namespace {

std::string rowText(const std::vector<std::string>& cells) {
  std::string out;
  for (const auto& c : cells) out += c;
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

int glyphWidth(const std::string& glyph) {
  utf8proc_int32_t cp = 0;
  utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(glyph.data()), static_cast<utf8proc_ssize_t>(glyph.size()),
                   &cp);
  return cp > 0 ? utf8proc_charwidth(cp) : 1;
}

size_t utf8Length(unsigned char c) {
  if (c >= 0xf0) return 4;
  if (c >= 0xe0) return 3;
  if (c >= 0xc0) return 2;
  return 1;
}

}  // namespace

Screen::Screen(int width, int height) : width_(width), height_(height) { rows_.assign(height, blankRow()); }

void Screen::lineFeed() {
  pendingWrap_ = false;
  if (row_ + 1 < height_) {
    ++row_;
    return;
  }
  history_.push_back(rows_.front());
  rows_.erase(rows_.begin());
  rows_.push_back(blankRow());
}

void Screen::put(const std::string& glyph, int w) {
  if (w <= 0) return;
  if (pendingWrap_ || col_ + w > width_) {
    rows_[row_].wrapped = true;
    col_ = 0;
    lineFeed();
  }
  rows_[row_].cells[col_] = glyph;
  if (w == 2) rows_[row_].cells[col_ + 1] = "";
  col_ += w;
  if (col_ >= width_) {
    col_ = width_ - 1;
    pendingWrap_ = true;
  }
}

void Screen::csi(const std::string& params, char final) {
  int n = params.empty() || params[0] == '?' ? 0 : std::atoi(params.c_str());
  switch (final) {
    case 'A':
      row_ = std::max(0, row_ - std::max(1, n));
      pendingWrap_ = false;
      break;
    case 'J':
      if (n == 2 || (n == 0 && row_ == 0 && col_ == 0)) {
        // A cleared screen goes to the history first, up to its last used row.
        int used = height_;
        while (used > 0 && rowText(rows_[used - 1].cells).empty()) --used;
        for (int r = 0; r < used; ++r) history_.push_back(rows_[r]);
        for (auto& r : rows_) r = blankRow();
      } else if (n == 0) {
        for (int c = col_; c < width_; ++c) rows_[row_].cells[c] = " ";
        rows_[row_].wrapped = false;
        for (int r = row_ + 1; r < height_; ++r) rows_[r] = blankRow();
      }
      break;
    case 'K':
      if (n == 0) {
        for (int c = col_; c < width_; ++c) rows_[row_].cells[c] = " ";
        rows_[row_].wrapped = false;
      }
      break;
    case 'l':
    case 'h':
      if (params == "?25") cursorVisible_ = final == 'h';
      break;
  }
}

void Screen::feed(std::string_view bytes) {
  std::string data = partial_ + std::string(bytes);
  partial_.clear();
  size_t i = 0;
  while (i < data.size()) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    if (c == 0x1b) {
      if (i + 1 >= data.size()) break;
      if (data[i + 1] != '[') {
        i += 2;
        continue;
      }
      size_t j = i + 2;
      while (j < data.size() && !(data[j] >= 0x40 && data[j] <= 0x7e)) ++j;
      if (j >= data.size()) break;
      csi(data.substr(i + 2, j - i - 2), data[j]);
      i = j + 1;
    } else if (c == '\r') {
      col_ = 0;
      pendingWrap_ = false;
      ++i;
    } else if (c == '\n') {
      lineFeed();
      ++i;
    } else if (c < 0x20 || c == 0x7f) {
      ++i;
    } else {
      size_t len = utf8Length(c);
      if (i + len > data.size()) break;
      std::string glyph = data.substr(i, len);
      put(glyph, glyphWidth(glyph));
      i += len;
    }
  }
  partial_ = data.substr(i);
}

std::vector<std::string> Screen::lines() const {
  std::vector<std::string> out;
  for (const auto& r : history_) out.push_back(rowText(r.cells));
  for (const auto& r : rows_) out.push_back(rowText(r.cells));
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

std::vector<std::string> Screen::screenLines() const {
  std::vector<std::string> out;
  for (const auto& r : rows_) out.push_back(rowText(r.cells));
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

void Screen::resize(int width, int height, bool rewrap) {
  pendingWrap_ = false;
  if (height != height_) resizeHeight(height);
  if (width == width_) return;
  if (rewrap) {
    rewrapTo(width);
    return;
  }
  width_ = width;
  for (auto* rows : {&history_, &rows_})
    for (auto& r : *rows) {
      r.cells.resize(width, " ");
      if (!r.cells.empty() && r.cells.back().empty()) r.cells.back() = " ";  // half a wide glyph
      r.wrapped = false;
    }
  col_ = std::min(col_, width - 1);
}

void Screen::resizeHeight(int height) {
  if (height < height_) {
    int needed = height_ - height;
    int below = std::min(needed, height_ - 1 - row_);
    rows_.resize(rows_.size() - below);
    needed -= below;
    for (int i = 0; i < needed; ++i) {
      history_.push_back(rows_.front());
      rows_.erase(rows_.begin());
    }
    row_ -= needed;
  } else {
    int needed = height - height_;
    int back = std::min<int>(needed, static_cast<int>(history_.size()));
    rows_.insert(rows_.begin(), history_.end() - back, history_.end());
    history_.resize(history_.size() - back);
    row_ += back;
    for (int i = back; i < needed; ++i) rows_.push_back(blankRow());
  }
  height_ = height;
}

void Screen::rewrapTo(int width) {
  // Joins wrapped rows into lines, remembering the cursor's line and column.
  std::vector<Row> all = history_;
  all.insert(all.end(), rows_.begin(), rows_.end());
  const size_t cursorRow = history_.size() + static_cast<size_t>(row_);
  std::vector<std::vector<std::string>> lines(1);
  size_t cursorLine = 0;
  int cursorCol = 0;
  for (size_t r = 0; r < all.size(); ++r) {
    auto& line = lines.back();
    if (r == cursorRow) {
      cursorLine = lines.size() - 1;
      cursorCol = 0;
      for (const auto& g : line) cursorCol += glyphWidth(g);
      cursorCol += col_;
    }
    std::vector<std::string> cells;
    for (const auto& c : all[r].cells)
      if (!c.empty()) cells.push_back(c);
    if (!all[r].wrapped)
      while (!cells.empty() && cells.back() == " ") cells.pop_back();
    line.insert(line.end(), cells.begin(), cells.end());
    if (!all[r].wrapped && r + 1 < all.size()) lines.emplace_back();
  }
  width_ = width;
  std::vector<Row> out;
  size_t newCursorRow = 0;
  int newCol = 0;
  for (size_t l = 0; l < lines.size(); ++l) {
    size_t first = out.size();
    out.push_back(blankRow());
    int col = 0;
    for (const auto& g : lines[l]) {
      int w = glyphWidth(g);
      if (col + w > width) {
        out.back().wrapped = true;
        out.push_back(blankRow());
        col = 0;
      }
      out.back().cells[col] = g;
      if (w == 2) out.back().cells[col + 1] = "";
      col += w;
    }
    if (l == cursorLine) {
      newCursorRow = first + static_cast<size_t>(cursorCol / width);
      newCol = cursorCol % width;
      newCursorRow = std::min(newCursorRow, out.size() - 1);
    }
  }
  while (out.size() < static_cast<size_t>(height_)) out.push_back(blankRow());
  // The screen is the bottom of it all; a cursor whose line went into the
  // history goes to the top-left corner.
  size_t historyRows = out.size() - static_cast<size_t>(height_);
  history_.assign(out.begin(), out.begin() + static_cast<long>(historyRows));
  rows_.assign(out.begin() + static_cast<long>(historyRows), out.end());
  if (newCursorRow >= historyRows) {
    row_ = static_cast<int>(newCursorRow - historyRows);
    col_ = newCol;
  } else {
    row_ = 0;
    col_ = 0;
  }
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

}  // namespace pqtest
