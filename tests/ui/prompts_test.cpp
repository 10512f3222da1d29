#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "base/error.h"
#include "support/file_checks.h"
#include "support/ui_harness.h"

namespace {

using pqtest::UIHarness;

TEST(Prompts, SayFormatsAndEndsTheLine) {
  UIHarness h("");
  h.ui().say("模型：%s\n线路：%s", "gpt-5.4", "https://x");
  h.ui().say("%d/3", 2);
  EXPECT_EQ(h.output(), "模型：gpt-5.4\n线路：https://x\n2/3\n");
}

TEST(Prompts, LineTrimsAndCancelsAtEndOfInput) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> answers;  // then cancelled
  } cases[] = {
      {"trimmed", "  abc \t\r\n", {"abc"}},
      {"Unicode spaces trimmed", "\u3000abc\u00a0\u2003\n", {"abc"}},
      {"no final line feed is dropped", "abc", {}},
      {"two lines then end", "a\nb\n", {"a", "b"}},
      {"NUL kept inside", std::string("a\0b\n", 4), {std::string("a\0b", 3)}},
      {"empty input", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UIHarness h(c.input);
    for (const auto& want : c.answers) {
      auto got = h.ui().line("问：");
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, want);
    }
    auto end = h.ui().line("问：");
    ASSERT_FALSE(end.has_value());
    EXPECT_TRUE(end.error().is(pq::errCancelled()));
  }
}

TEST(Prompts, OverlongLineNeverPassesAsTruncatedText) {
  std::string input(3 << 20, 'k');
  input += "\nnext\n";
  UIHarness h(input);
  auto got = h.ui().line("");
  ASSERT_TRUE(got.has_value());
  EXPECT_NE(got->find('\0'), std::string::npos);
  EXPECT_LE(got->size(), (1u << 20) + 1);
  EXPECT_EQ(*h.ui().line(""), "next");
}

TEST(Prompts, ChoiceInLineMode) {
  const std::vector<std::string> options = {"1", "2", "0"};
  struct Case {
    const char* name;
    std::string input;
    std::string want;  // empty: cancelled
    int refusals;
  } cases[] = {
      {"empty takes the default", "\n", "1", 0},
      {"blanks trimmed", " 2 \n", "2", 0},
      {"ideographic space trimmed", "2\u3000\n", "2", 0},
      {"zero", "0\n", "0", 0},
      {"out of range asks again", "3\n2\n", "2", 1},
      {"leading zero refused", "01\n1\n", "1", 1},
      {"end of input cancels", "9\n", "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UIHarness h(c.input);
    auto got = h.ui().choice("输入编号 [默认 1]：", "1", options);
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().is(pq::errCancelled()));
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.want);
    }
    std::string refusal = "编号不正确，请输入 1、2、0。\n";
    std::string out = h.output();
    EXPECT_EQ(pqtest::countOf(out, refusal), static_cast<size_t>(c.refusals)) << out;
    // The prompt is written again for every attempt.
    EXPECT_EQ(pqtest::countOf(out, "输入编号 [默认 1]："), static_cast<size_t>(c.refusals + 1));
  }
}

TEST(Prompts, KeyNeedsEightBytesWithoutLineBreaksOrNul) {
  const std::string prompt = "粘贴 API Key（隐藏输入，粘贴后按回车；Ctrl+C 可取消）：\n";
  const std::string again = "Key 为空或格式不正确，请重新粘贴；不要填写登录密码。\n";
  struct Case {
    const char* name;
    std::vector<std::string> secrets;
    std::string want;
  } cases[] = {
      {"eight bytes", {"12345678"}, "12345678"},
      {"seven then eight", {"1234567", "abcdefgh"}, "abcdefgh"},
      {"blanks around", {"  sk-abcdefgh  "}, "sk-abcdefgh"},
      {"pasted Unicode spaces around", {"\u00a0sk-abcdefgh\u3000"}, "sk-abcdefgh"},
      {"carriage return inside", {"sk-ab\rcdefgh", "sk-abcdefgh"}, "sk-abcdefgh"},
      {"NUL inside", {std::string("sk-ab\0cdefgh", 12), "sk-abcdefgh"}, "sk-abcdefgh"},
      {"empty", {"", "sk-abcdefgh"}, "sk-abcdefgh"},
      {"Esc inside", {"sk-abcdefgh\x1b", "sk-abcdefgh"}, "sk-abcdefgh"},
      {"arrow key inside", {"sk-abc\x1b[Ddefgh", "sk-abcdefgh"}, "sk-abcdefgh"},
      {"tab inside", {"sk-abc\tdefgh", "sk-abcdefgh"}, "sk-abcdefgh"},
      {"DEL inside", {"sk-abcdefgh\x7f", "sk-abcdefgh"}, "sk-abcdefgh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t next = 0;
    UIHarness h("", [&]() -> pq::Result<std::string> { return c.secrets.at(next++); });
    auto got = h.ui().key();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
    std::string expected;
    for (size_t i = 0; i < c.secrets.size(); ++i) expected += prompt + (i + 1 < c.secrets.size() ? again : "");
    EXPECT_EQ(h.output(), expected);
  }
}

TEST(Prompts, KeyReadsALineWhenNotATerminalAndNeverEchoesIt) {
  UIHarness h("  sk-secret-key-123  \n");
  auto got = h.ui().key();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "sk-secret-key-123");
  EXPECT_EQ(h.output().find("sk-secret"), std::string::npos);

  UIHarness ended("sk-no-line-feed");
  auto cancelled = ended.ui().key();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(cancelled.error().is(pq::errCancelled()));
}

// The hidden read on a real terminal: echo is off while reading and back on
// afterwards, however the read ends.
TEST(Prompts, HiddenReadRestoresEchoOnEveryWayOut) {
  for (bool endOfInput : {false, true}) {
    SCOPED_TRACE(endOfInput);
    int master, slave;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    pqtest::TempDir dir;
    int out = ::open((dir / "out").c_str(), O_RDWR | O_CREAT, 0600);
    struct termios before;
    ::tcgetattr(slave, &before);
    ASSERT_TRUE(before.c_lflag & ECHO);

    pq::UI ui(slave, out, true);
    std::thread typist([&] {
      // Wait until echo is off, then type.
      for (int i = 0; i < 500; ++i) {
        struct termios now;
        ::tcgetattr(slave, &now);
        if (!(now.c_lflag & ECHO)) break;
        ::usleep(2000);
      }
      if (endOfInput) {
        (void)!::write(master, "\x04", 1);  // end of input with nothing typed
      } else {
        (void)!::write(master, "sk-hidden-123\n", 14);
      }
    });
    auto got = ui.key();
    typist.join();
    if (endOfInput) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().is(pq::errCancelled()));
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, "sk-hidden-123");
    }
    struct termios after;
    ::tcgetattr(slave, &after);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    // Nothing of the key was echoed back to the terminal.
    char buf[256];
    ::fcntl(master, F_SETFL, O_NONBLOCK);
    ssize_t n = ::read(master, buf, sizeof buf);
    std::string echoed = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    EXPECT_EQ(echoed.find("sk-hidden"), std::string::npos);
    EXPECT_EQ(pqtest::readFile(dir / "out").find("sk-hidden"), std::string::npos);
    ::close(out);
    ::close(master);
    ::close(slave);
  }
}

// Waits until the terminal at `fd` no longer echoes.
bool waitEchoOff(int fd) {
  for (int i = 0; i < 1000; ++i) {
    struct termios now;
    ::tcgetattr(fd, &now);
    if (!(now.c_lflag & ECHO)) return true;
    ::usleep(2000);
  }
  return false;
}

// What the terminal's reader gets next, once a line end is typed after it.
std::string nextLine(int master, int slave) {
  (void)!::write(master, "\n", 1);
  struct pollfd p = {slave, POLLIN, 0};
  if (::poll(&p, 1, 2000) <= 0) return "(nothing)";
  char buf[256];
  ssize_t n = ::read(slave, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// An interrupt during the hidden read still ends the program, as it would
// without any handler, but never leaves the terminal without echo, and the
// half-typed key is dropped rather than left for the next reader (a shell).
TEST(Prompts, HiddenReadRestoresEchoWhenASignalEndsTheProgram) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(sig);
    int master, slave;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    pid_t child = ::fork();
    if (child == 0) {
      // No core file from SIGQUIT.
      struct rlimit none = {0, 0};
      ::setrlimit(RLIMIT_CORE, &none);
      pq::UI ui(slave, ::open("/dev/null", O_WRONLY), true);
      (void)ui.key();
      ::_exit(0);
    }
    ASSERT_TRUE(waitEchoOff(slave));
    (void)!::write(master, "sk-half", 7);
    ::usleep(20000);
    ::kill(child, sig);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig);
    struct termios after;
    ::tcgetattr(slave, &after);
    EXPECT_TRUE(after.c_lflag & ECHO);
    EXPECT_EQ(nextLine(master, slave), "\n");
    ::close(master);
    ::close(slave);
  }
}

// A signal the parent set to be ignored (nohup, a job-control shell) stays
// ignored through the hidden read: the read goes on and ends normally.
TEST(Prompts, HiddenReadKeepsInheritedIgnoredSignals) {
  int master, slave;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  constexpr int kIgnored[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  pid_t child = ::fork();
  if (child == 0) {
    for (int sig : kIgnored) ::signal(sig, SIG_IGN);
    pq::UI ui(slave, ::open("/dev/null", O_WRONLY), true);
    auto got = ui.key();
    if (!got || *got != "sk-ignored-1") ::_exit(1);
    for (int sig : kIgnored) {
      struct sigaction now {};
      ::sigaction(sig, nullptr, &now);
      if (now.sa_handler != SIG_IGN) ::_exit(2);
    }
    ::_exit(0);
  }
  ASSERT_TRUE(waitEchoOff(slave));
  for (int sig : kIgnored) ::kill(child, sig);
  ::usleep(20000);
  (void)!::write(master, "sk-ignored-1\n", 13);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(master);
  ::close(slave);
}

// A key typed (or pasted) before the prompt switched echo off is read, not
// thrown away with the terminal's pending input.
// On a real terminal: a pasted key far beyond the terminal's line limit
// arrives whole; erase and kill edit it as the terminal's own editing
// would; a stray Esc makes the key refused and asked again, never sent.
TEST(Prompts, HiddenReadTakesLongKeysWholeAndRefusesControlCharacters) {
  const std::string longKey = "sk-" + std::string(9000, 'k');
  struct Case {
    const char* name;
    std::string typed;
    std::string want;
    int prompts;
  } cases[] = {
      {"9003-byte paste", longKey + "\n", longKey, 1},
      {"erase and kill", "sk-wrongX\x7f\x15sk-right-key\x7f\x7f" "ey\n", "sk-right-key", 1},
      {"Esc then a clean key", "sk-abcdefgh\x1b\nsk-clean-key\n", "sk-clean-key", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int master, slave;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    pqtest::TempDir dir;
    int out = ::open((dir / "out").c_str(), O_RDWR | O_CREAT, 0600);
    pq::UI ui(slave, out, true);
    std::thread typist([&] {
      if (!waitEchoOff(slave)) return;
      // In pieces, as a paste arrives; the reader drains the terminal.
      for (size_t i = 0; i < c.typed.size(); i += 512) {
        (void)!::write(master, c.typed.data() + i, std::min<size_t>(512, c.typed.size() - i));
        ::usleep(1000);
      }
    });
    // Nobody reads the master: keep its output from filling up.
    std::thread drain([&] {
      char buf[4096];
      while (::read(master, buf, sizeof buf) > 0) {
      }
    });
    auto got = ui.key();
    typist.join();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(pqtest::countOf(pqtest::readFile(dir / "out"), "粘贴 API Key"), static_cast<size_t>(c.prompts));
    ::close(out);
    ::close(slave);
    drain.join();
    ::close(master);
  }
}

TEST(Prompts, HiddenReadKeepsAKeyTypedBeforeEchoWentOff) {
  int master, slave;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  (void)!::write(master, "sk-early-key\n", 13);
  ::usleep(20000);
  pq::UI ui(slave, ::open("/dev/null", O_WRONLY), true);
  auto got = ui.key();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "sk-early-key");
  ::close(master);
  ::close(slave);
}

}  // namespace
