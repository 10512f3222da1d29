#include "runtime/manifest.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "base/build_info.h"
#include "support/pattern.h"
#include "support/temp_dir.h"

namespace pq {
namespace {

std::string checkedInManifest() { return pqtest::readFile(std::string(PQ_SOURCE_DIR) + "/data/release-manifest.json"); }

TEST(ManifestTest, CheckedInManifestPinsTheFourPackages) {
  const std::string text = checkedInManifest();
  const struct {
    const char* platform;
    const char* name;
    int64_t size;
    const char* mb;
  } want[] = {
      {"darwin-amd64", "quill-package-x86_64-apple-darwin.tar.gz", 139597620, "140"},
      {"darwin-arm64", "quill-package-aarch64-apple-darwin.tar.gz", 128717266, "129"},
      {"linux-amd64", "quill-package-x86_64-unknown-linux-musl.tar.gz", 147747271, "148"},
      {"linux-arm64", "quill-package-aarch64-unknown-linux-musl.tar.gz", 138197438, "138"},
  };
  for (const auto& w : want) {
    SCOPED_TRACE(w.platform);
    auto a = assetFor(w.platform, text);
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_EQ(a->Platform, w.platform);
    EXPECT_EQ(a->Version, "0.157.0");
    EXPECT_EQ(a->Name, w.name);
    EXPECT_EQ(a->Size, w.size);
    EXPECT_EQ(a->URL,
              std::string("https://mirror.pinelark.example/docs/downloads/installers/quill-runtime/0.157.0/") + w.name);
    EXPECT_TRUE(pqtest::fullMatch(a->SHA256, "[0-9a-f]{64}"));
    char mb[32];
    std::snprintf(mb, sizeof mb, "%.0f", static_cast<double>(a->Size) / 1e6);
    EXPECT_STREQ(mb, w.mb);
  }
  auto all = decodeManifest(text);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 4u);
}

TEST(ManifestTest, CheckedInManifestKeepsItsLayout) {
  const std::string text = checkedInManifest();
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.back(), '\n');
  for (size_t i = text.find('\n'); i != std::string::npos; i = text.find('\n', i + 1)) {
    ASSERT_GT(i, 0u);
    EXPECT_EQ(text[i - 1], '\r') << "bare line feed at " << i;
  }
  EXPECT_NE(text.find("[\r\n  {\r\n    \"platform\": \"darwin-amd64\",\r\n    \"version\": \"0.157.0\",\r\n"),
            std::string::npos);
}

TEST(ManifestTest, UnsupportedPlatformsGetTheSupportMessage) {
  const std::string text = checkedInManifest();
  for (const char* key : {"linux-386", "Linux-amd64", "linux-AMD64", "windows-amd64", "linux-amd64 ", ""}) {
    SCOPED_TRACE(key);
    auto a = assetFor(key, text);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().text(), "此配置包仅支持 x64 和 ARM64");
  }
}

TEST(ManifestTest, MembersMatchInAnyCaseAndOrder) {
  auto a = assetFor("p", R"([{"URL":"https://h/x","SIZE":5,"upstream":"https://up/x","Sha256":"ab",)"
                         R"("name":"n","VERSION":"1","PLATFORM":"p","extra":{"a":[1]}}])");
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->URL, "https://h/x");
  EXPECT_EQ(a->Size, 5);
  EXPECT_EQ(a->SHA256, "ab");
  EXPECT_EQ(a->Name, "n");
  EXPECT_EQ(a->Version, "1");
}

TEST(ManifestTest, MalformedManifestsAreErrors) {
  for (const char* text : {R"([{"platform":"p","size":"5"}])", R"([{"platform":"p","size":1.5}])",
                           R"([{"platform":5}])", R"({"platform":"p"})", "[", R"([{"platform":"p","size":1e30}])"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(assetFor("p", text));
  }
}

TEST(ManifestTest, TestBuildPinsTheFakePackage) {
  auto a = assetFor(std::string(build::targetOS()) + "-" + std::string(build::targetArch()));
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->Size, static_cast<int64_t>(pqtest::readFile(PQ_FAKE_PACKAGE).size()));
}

}  // namespace
}  // namespace pq
