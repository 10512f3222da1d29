#include "support/screen.h"

#include <utf8proc.h>

#include <cstdlib>

namespace pqtest {

namespace {

std::string rowText(const std::vector<std::string>& cells) {
  std::string out;
  for (const auto& c : cells) out += c;
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

size_t utf8Length(unsigned char c) {
  if (c >= 0xf0) return 4;
  if (c >= 0xe0) return 3;
  if (c >= 0xc0) return 2;
  return 1;
}

}  // namespace

Screen::Screen(int width, int height)
    : width_(width), height_(height), rows_(height, std::vector<std::string>(width, " ")) {}

void Screen::lineFeed() {
  pendingWrap_ = false;
  if (row_ + 1 < height_) {
    ++row_;
    return;
  }
  history_.push_back(rowText(rows_.front()));
  rows_.erase(rows_.begin());
  rows_.emplace_back(width_, " ");
}

void Screen::put(const std::string& glyph, int w) {
  if (w <= 0) return;
  if (pendingWrap_ || col_ + w > width_) {
    col_ = 0;
    lineFeed();
  }
  rows_[row_][col_] = glyph;
  if (w == 2) rows_[row_][col_ + 1] = "";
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
      if (n == 0) {
        for (int c = col_; c < width_; ++c) rows_[row_][c] = " ";
        for (int r = row_ + 1; r < height_; ++r) rows_[r].assign(width_, " ");
      }
      break;
    case 'K':
      if (n == 0)
        for (int c = col_; c < width_; ++c) rows_[row_][c] = " ";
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
      utf8proc_int32_t cp = 0;
      utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(glyph.data()), static_cast<utf8proc_ssize_t>(len),
                       &cp);
      put(glyph, cp > 0 ? utf8proc_charwidth(cp) : 1);
      i += len;
    }
  }
  partial_ = data.substr(i);
}

std::vector<std::string> Screen::lines() const {
  std::vector<std::string> out = history_;
  for (const auto& r : rows_) out.push_back(rowText(r));
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

}  // namespace pqtest
