// Turns the bytes a terminal in raw mode sends into key presses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pq {

// The keys a menu tells apart. Everything typed that is a character is
// `Char` with the character in the message's text; keys no menu uses
// (function keys, Alt combinations, other control keys) are `Other`.
enum class Key { Char, Paste, Up, Down, Left, Right, Home, End, PageUp, PageDown, Enter, Tab, Backspace, Esc, CtrlC, Other };

struct KeyMsg {
  Key Type = Key::Other;
  // `Char`: the one character (UTF-8); `Paste`: the pasted text, without
  // control characters.
  std::string Text = {};
  // When the key was read, in milliseconds of a steady clock: digits typed
  // close together form one number.
  int64_t AtMs = 0;
};

// How long an unfinished key waits for its remaining bytes after the last
// byte came. A lone Esc is the Esc key only once this has passed, so the
// wait is short; a split UTF-8 character cannot be anything else and may
// wait longer, as may the end of a paste.
inline constexpr int kEscapeWaitMs = 100;
inline constexpr int kCharWaitMs = 500;
inline constexpr int kPasteWaitMs = 1000;
// A control sequence longer than this is not one a terminal sends for a key.
inline constexpr size_t kMaxSequence = 32;
// What of a paste is kept; a menu's filter needs no more.
inline constexpr size_t kMaxPaste = 4096;

// A byte-stream decoder: every read is split into all the keys it holds, in
// order, and the unfinished tail of a key is kept for the next read. Its
// states: ground; an escape sequence begun; a UTF-8 character begun; inside a
// bracketed paste; skipping the rest of an overlong sequence. Sequences it
// does not know, broken bytes and whatever is still unfinished when its wait
// runs out are dropped: nothing of them comes out as typed text.
class KeyDecoder {
 public:
  std::vector<KeyMsg> feed(std::string_view bytes);
  // Milliseconds to wait for more bytes before calling expire(); -1 when
  // nothing is unfinished.
  int waitMs() const;
  bool pending() const { return waitMs() >= 0; }
  // No more bytes came within the wait: a lone Esc is the Esc key, a paste
  // without its end is the text that came, anything else unfinished is
  // dropped.
  std::vector<KeyMsg> expire();

 private:
  void keepPasted(std::string_view bytes);
  KeyMsg pasted();

  std::string buf_;
  bool pasting_ = false;
  std::string paste_;
  bool discarding_ = false;  // inside a sequence too long to keep
};

}  // namespace pq
