/*
 * Checks the two model-list helpers: specialModel, a literal, case-sensitive substring test, and
 * visibleModels, which builds the model menu's list. When any built-in preferred IDs are present,
 * visibleModels returns just those, in the built-in list's order. Otherwise it returns up to
 * twenty non-special IDs sorted by byte value. The input vector is never modified.
 */
#include "ui/model_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using List = std::vector<std::string>;

TEST(SpecialModel, IsALiteralCaseSensitiveSubstringTest) {
  struct Case {
    const char* id;
    bool special;
  };
  // "settsu" and "imagery-pro" match inside longer words, while "Whisper-1" and "gpt-TTS" show
  // that case matters.
  const Case cases[] = {
      {"gpt-5.5", false},
      {"gpt-image-1", true},
      {"gpt-4o-realtime", true},
      {"gpt-audio", true},
      {"text-embedding-3", true},
      {"gpt-4o-mini-tts", true},
      {"whisper-1", true},
      {"quill-auto-review", true},
      {"settsu", true},  // "tts" inside a word
      {"imagery-pro", true},
      {"Whisper-1", false},
      {"gpt-TTS", false},
      {"auto_review", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(pq::specialModel(c.id), c.special);
  }
}

TEST(VisibleModels, PrefersTheBuiltInListInItsOwnOrder) {
  // The input lists gpt-5.4 before gpt-5.5, but the output follows the built-in order, so gpt-5.5
  // comes first.
  EXPECT_EQ(pq::visibleModels({"gpt-5.4", "gpt-5.5"}), (List{"gpt-5.5", "gpt-5.4"}));

  List many;
  for (int i = 0; i < 50; ++i) many.push_back("model-" + std::to_string(i));
  many.insert(many.begin() + 25, "gpt-5.4-mini");
  // Fifty ordinary names sit around the one preferred ID, and none of them are added to fill up
  // the list.
  EXPECT_EQ(pq::visibleModels(many), (List{"gpt-5.4-mini"}));

  // Preferred entries are taken even when special words would match them,
  // and nothing else is added.
  List all = {"x",           "gpt-5.3-quill-spark", "gpt-5.4-mini", "gpt-5.4", "gpt-5.6-terra",
              "gpt-5.6-sol", "gpt-6-astra",         "gpt-6-sol",    "gpt-5.5", "gpt-5.5-image"};
  EXPECT_EQ(pq::visibleModels(all), (List{"gpt-5.5", "gpt-6-sol", "gpt-6-astra", "gpt-5.6-sol", "gpt-5.6-terra",
                                          "gpt-5.4", "gpt-5.4-mini", "gpt-5.3-quill-spark"}));
  EXPECT_EQ(all.front(), "x");  // the input is not changed
}

TEST(VisibleModels, FallsBackToTwentyTextModelsInByteOrder) {
  List models;
  // Builds 25 names from "my" down to "ma". The names "tts-1" and "dall-image" are special, so the
  // result is the first twenty in sorted order, "ma" to "mt".
  for (int i = 24; i >= 0; --i) models.push_back(std::string{'m', static_cast<char>('a' + i)});
  models.push_back("tts-1");
  models.push_back("dall-image");
  List want;
  for (int i = 0; i < 20; ++i) want.push_back(std::string{'m', static_cast<char>('a' + i)});
  EXPECT_EQ(pq::visibleModels(models), want);

  // In byte order '9' (0x39) < 'B' (0x42) < 'a', and "a-1" sorts before "a.1" because '-' (0x2D) <
  // '.' (0x2E).
  EXPECT_EQ(pq::visibleModels({"b", "a-1", "a", "B", "9", "a.1"}), (List{"9", "B", "a", "a-1", "a.1", "b"}));
  // When every ID is special, there is no fallback and the result is empty.
  EXPECT_EQ(pq::visibleModels({"whisper-1", "gpt-image-1", "tts-1"}), List{});
  EXPECT_EQ(pq::visibleModels({}), List{});
}

}  // namespace
