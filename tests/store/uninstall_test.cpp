// Taking a PATH block back out of a start-up file: the inverse of what the
// wizard's update did, down to the trailing line feeds it dropped.
#include "store/uninstall.h"

#include <gtest/gtest.h>

#include <optional>

#include "runtime/command.h"

namespace pq {
namespace {

const std::string kBlock = pathBlock("/home/u/.local/bin");

std::string wizard(const std::string& before) {
  auto updated = updateStartupBlock(before, kBlock);
  EXPECT_TRUE(updated.has_value());
  return updated ? *updated : "";
}

TEST(WithoutPathBlock, UndoesTheWizardExactly) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // nullopt: the file did not exist
    std::string laterEdit;              // appended after the wizard's run
    std::string expected;
    bool removed = false;
  };
  const Case cases[] = {
      {"missing file", std::nullopt, "", "", true},
      {"empty file", "", "", ""},
      {"one line feed", "a\n", "", "a\n"},
      {"no final line feed", "a", "", "a"},
      {"several line feeds", "a\n\n\n", "", "a\n\n\n"},
      {"only line feeds", "\n\n", "", "\n\n"},
      {"edit after the block", "a\n\n", "export X=1\n", "a\n\nexport X=1\n"},
      {"edit after a file without final line feed", "a", "x\n", "a\nx\n"},
      {"edit in a file the wizard made", std::nullopt, "x\n", "x\n"},
  };
  for (const Case& c : cases) {
    std::string content = wizard(c.before.value_or("")) + c.laterEdit;
    std::vector<std::string> copies;
    if (c.before) copies.push_back(*c.before);
    auto r = withoutPathBlock(content, copies);
    ASSERT_TRUE(r.has_value()) << c.name;
    ASSERT_TRUE(r->has_value()) << c.name;
    EXPECT_EQ((*r)->Content, c.expected) << c.name;
    EXPECT_EQ((*r)->Remove, c.removed) << c.name;
  }
}

TEST(WithoutPathBlock, PicksTheNewestCopyBeforeTheBlockAndNoOther) {
  const std::string content = wizard("a\n\n");
  // Newest first: a copy holding a block (made by an update or an earlier
  // uninstall) is never what the file was before the wizard, nor is a copy
  // of other text.
  std::vector<std::string> copies = {"a" + kBlock, "b\n", "a\n\n", "a\n"};
  auto r = withoutPathBlock(content, copies);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->Content, "a\n\n");
}

TEST(WithoutPathBlock, WithoutACopyEndsTheTextWithOneLineFeed) {
  // The wizard dropped the line feeds and no copy remembers them.
  auto r = withoutPathBlock(wizard("a\n\n\n"), {});
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->Content, "a\n");
  EXPECT_FALSE((*r)->Remove);
  // An edit above the block leaves no copy matching: the edit stays.
  r = withoutPathBlock("edited\n" + wizard("a\n"), {"a\n"});
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->Content, "edited\na\n");
  // Copies that all hold a block come from later writes of a file the
  // wizard made: it goes.
  r = withoutPathBlock(wizard(""), {wizard("") + "x\n"});
  ASSERT_TRUE(r && *r);
  EXPECT_TRUE((*r)->Remove);
}

TEST(WithoutPathBlock, NoBlockOrABrokenOne) {
  auto none = withoutPathBlock("a\n# >>> PineLark Quill CLI >>> not alone\n", {});
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(withoutPathBlock("a\n# >>> PineLark Quill CLI >>>\nexport PATH=x\n", {}).has_value());
}

}  // namespace
}  // namespace pq
