// Reading, merging and writing Quill's configuration documents.
#include "configwriter/document.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/build_info.h"
#include "configwriter/files.h"
#include "configwriter/messages.h"
#include "support/file_checks.h"
#include "support/temp_dir.h"
#include "support/toml_compare.h"

namespace pq::configwriter {
namespace {

using pqtest::sameTree;
using pqtest::TempDir;

toml::table parse(std::string_view text) {
  auto doc = parseConfig(text);
  EXPECT_TRUE(doc.has_value()) << text;
  return doc ? std::move(*doc) : toml::table{};
}

std::string write(const toml::table& doc) {
  auto text = writeDocument(doc);
  EXPECT_TRUE(text.has_value());
  return text ? *text : std::string();
}

// After writing, the text parses back into exactly the tree that was written,
// and writing that again gives the same text.
void expectRoundTrip(const toml::table& doc) {
  auto text = writeDocument(doc);
  ASSERT_TRUE(text.has_value());
  auto again = parseConfig(*text);
  ASSERT_TRUE(again.has_value()) << "written text is not TOML:\n" << *text;
  EXPECT_TRUE(sameTree(doc, *again)) << "tree changed by writing:\n" << *text;
  auto second = writeDocument(*again);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*text, *second);
}

// ---- readConfig ----

TEST(ReadConfig, MissingEmptyAndByteOrderMark) {
  TempDir dir;
  auto missing = readConfig(dir / "config.toml");
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->document.empty());
  EXPECT_FALSE(missing->raw.has_value());

  pqtest::writeFile(dir / "empty.toml", "");
  auto empty = readConfig(dir / "empty.toml");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->document.empty());
  ASSERT_TRUE(empty->raw.has_value());
  EXPECT_EQ(*empty->raw, "");

  const std::string body = "model = \"m\"\n[t]\nx = 1\n";
  pqtest::writeFile(dir / "bom.toml", "\xEF\xBB\xBF" + body);
  auto bom = readConfig(dir / "bom.toml");
  ASSERT_TRUE(bom.has_value());
  EXPECT_TRUE(sameTree(bom->document, parse(body)));
  EXPECT_EQ(*bom->raw, "\xEF\xBB\xBF" + body);

  pqtest::writeFile(dir / "bom-only.toml", "\xEF\xBB\xBF");
  auto bomOnly = readConfig(dir / "bom-only.toml");
  ASSERT_TRUE(bomOnly.has_value());
  EXPECT_TRUE(bomOnly->document.empty());
}

TEST(ReadConfig, RefusesMalformedAndNonRegularFiles) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string content;
  };
  const Case malformed[] = {
      {"syntax error", "model = \n"},
      {"duplicate key", "a = 1\na = 2\n"},
      {"doubled byte-order mark",
       "\xEF\xBB\xBF\xEF\xBB\xBF"
       "a = 1\n"},
      {"invalid UTF-8", "a = \"\xC3\x28\"\n"},
      {"NUL byte", std::string("a = 1\n\0b = 2\n", 13)},
      {"non-ASCII after a value", "a = 1 \u3001\nb = 1\u00e9\nc = 2\ufd3f\n"},
  };
  for (const Case& c : malformed) {
    SCOPED_TRACE(c.name);
    pqtest::writeFile(dir / "config.toml", c.content);
    auto r = readConfig(dir / "config.toml");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), kMsgMalformed);
    EXPECT_EQ(pqtest::readFile(dir / "config.toml"), c.content);
  }

  pqtest::writeFile(dir / "real.toml", "a = 1\n");
  ASSERT_EQ(::symlink((dir / "real.toml").c_str(), (dir / "link.toml").c_str()), 0);
  ASSERT_EQ(::mkdir((dir / "dir.toml").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo.toml").c_str(), 0600), 0);  // must not block
  pqtest::writeFile(dir / "huge.toml", "");
  std::filesystem::resize_file(dir / "huge.toml", kMaxFileBytes + 1);
  for (const char* name : {"link.toml", "dir.toml", "fifo.toml", "huge.toml"}) {
    SCOPED_TRACE(name);
    auto r = readConfig(dir / name);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), kMsgReadConfig);
  }
}

// ---- merge ----

std::string repeat(std::string_view part, size_t n, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += sep;
    out += part;
  }
  return out;
}

// Nesting far beyond any real configuration is refused as malformed, file
// untouched, however it is spelled; the crash it caused needed only a
// normal 8 MiB stack. Nesting up to the limit still reads and writes.
TEST(ReadConfig, RefusesNestingBeyondTheLimit) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string content;
  } deep[] = {
      {"dotted key, 40,000 parts", repeat("a", 40000, ".") + " = 1\n"},
      {"dotted key, 400,000 parts", repeat("a", 400000, ".") + " = 1\n"},
      {"table header", "[" + repeat("a", 40000, ".") + "]\nx = 1\n"},
      {"array of tables header", "[[" + repeat("a", 40000, ".") + "]]\nx = 1\n"},
      {"quoted parts", repeat("'a'", 40000, ".") + " = 1\n"},
      {"inline tables", "x = " + repeat("{a=", 40000, "") + "1" + repeat("}", 40000, "") + "\n"},
      {"header and inline keys together", "[" + repeat("a", 100, ".") + "]\nb = { " + repeat("c", 100, ".") + " = 1 }\n"},
      {"inline tables holding dotted keys", "x = " + repeat("{" + repeat("a", 20, ".") + "=", 20, "") + "1" +
                                                 repeat("}", 20, "") + "\n"},
  };
  for (const Case& c : deep) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / "config.toml";
    pqtest::writeFile(path, c.content, 0600);
    int status = pqtest::inChildWithStack(8 << 20, [&] {
      auto r = pq::configwriter::readConfig(path);
      return !r && r.error().text() == pq::configwriter::kMsgMalformed ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(pqtest::readFile(path), c.content);
  }

  // Dots, brackets and braces inside strings and comments are no nesting.
  const std::string within[] = {
      repeat("a", 100, ".") + " = 1\n",
      "x = " + repeat("[", 100, "") + repeat("]", 100, "") + "\n",
      "s = '" + repeat(".", 1000, "") + "'\n# " + repeat("{[.", 1000, "") + "\nt = \"\"\"" + repeat(".{[", 1000, "") +
          "\"\"\"\nf = [" + repeat("1.5", 1000, ", ") + "]\n",
  };
  for (const std::string& text : within) {
    SCOPED_TRACE(text.substr(0, 40));
    auto doc = pq::configwriter::parseConfig(text);
    ASSERT_TRUE(doc.has_value()) << doc.error().text();
    EXPECT_TRUE(pq::configwriter::writeDocument(*doc).has_value());
  }
}

TEST(Merge, SetsTheProviderAndKeepsEverythingElse) {
  const std::string primary(build::primaryURL()), backup(build::backupURL());
  const std::string existing = R"(
model = "old-model"
model_provider = "other"
profile = "work"
approval_policy = "on-request"
[model_providers.other]
name = "Other"
base_url = "https://other.example/v1"
[model_providers.pinelark-openai]
name = "stale"
extra = "dropped with the old entry"
[model_providers.pinelark-custom]
name = "kept while a line is written"
[mcp_servers.docs]
command = "npx"
args = ["-y", "docs"]
env = { TOKEN = "t" }
[profiles.work]
model = "m"
)";
  struct Case {
    const char* name;
    std::string base;
    const char* id;
    const char* other;  // the provider entry of the other ID, which must stay
  };
  const Case cases[] = {
      {"primary line", primary, "pinelark-openai", "pinelark-custom"},
      {"backup line", backup, "pinelark-openai", "pinelark-custom"},
      {"custom service", "https://llm.example.org/api", "pinelark-custom", "pinelark-openai"},
      {"line address with a path", primary + "/x", "pinelark-custom", "pinelark-openai"},
      {"line address with a trailing character", backup + "a", "pinelark-custom", "pinelark-openai"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const toml::table old = parse(existing);
    toml::table doc = old;
    toml::table& out = merge(doc, c.base, "sk-secret-key", "gpt-5.4");
    EXPECT_EQ(&out, &doc);

    EXPECT_EQ(doc["model"].value_or(""), std::string("gpt-5.4"));
    EXPECT_EQ(doc["model_provider"].value_or(""), std::string(c.id));
    EXPECT_FALSE(doc.contains("profile"));
    for (const char* kept : {"approval_policy", "mcp_servers", "profiles"}) {
      ASSERT_NE(doc.get(kept), nullptr) << kept;
      EXPECT_TRUE(sameTree(*doc.get(kept), *old.get(kept))) << kept;
    }
    const toml::table& providers = *doc["model_providers"].as_table();
    EXPECT_TRUE(sameTree(*providers.get("other"), *old["model_providers"]["other"].node()));
    EXPECT_TRUE(sameTree(*providers.get(c.other), *old["model_providers"][c.other].node()));

    const toml::table expected{
        {"name", "PineLark API"},        {"base_url", c.base + "/v1"},
        {"wire_api", "responses"},       {"experimental_bearer_token", "sk-secret-key"},
        {"requires_openai_auth", false},
    };
    ASSERT_NE(providers.get_as<toml::table>(c.id), nullptr);
    EXPECT_TRUE(sameTree(*providers.get(c.id), expected));
  }
}

TEST(Merge, ReplacesModelProvidersOfAnotherType) {
  for (const char* value : {"'text'", "3", "[1, 2]", "[{ a = 1 }]"}) {
    SCOPED_TRACE(value);
    toml::table doc = parse(std::string("model_providers = ") + value + "\nkeep = 1\n");
    merge(doc, "https://llm.example.org", "sk-secret-key", "m");
    const toml::table* providers = doc.get_as<toml::table>("model_providers");
    ASSERT_NE(providers, nullptr);
    EXPECT_EQ(providers->size(), 1u);
    EXPECT_TRUE(providers->contains("pinelark-custom"));
    EXPECT_EQ(doc["keep"].value_or(0), 1);
  }
}

// ---- writing ----

TEST(WriteDocument, FollowsTheLayoutRules) {
  const toml::table doc = parse(R"(# comments and order are not kept
zeta = "z"
[mcp_servers.docs]
command = "npx"
env = { "API TOKEN" = "x'y", PATH = "/bin" }
args = ["-y", "docs-server"]
[[hooks]]
run = "echo \"hi\"\nbye"
event = "start"
[[hooks]]
event = "stop"
[[hooks.steps]]
n = 1
[profiles.work]
"a.b" = 1
"é" = 2
tab = "a	b"
"" = "empty key"
Alpha = 0x10
_u = 1979-05-27T07:32:00-08:00
matrix = [[1, 2], [3]]
points = [{ x = 1 }, { x = 2, y = [{ z = 3 }] }]
alpha = "a"
empty = {}
)");
  EXPECT_EQ(write(doc), R"(zeta = 'z'

[[hooks]]
event = 'start'
run = "echo \"hi\"\nbye"

[[hooks]]
event = 'stop'

[[hooks.steps]]
n = 1

[mcp_servers.docs]
args = ['-y', 'docs-server']
command = 'npx'

[mcp_servers.docs.env]
'API TOKEN' = "x'y"
PATH = '/bin'

[profiles.work]
'' = 'empty key'
Alpha = 16
_u = 1979-05-27T07:32:00-08:00
'a.b' = 1
alpha = 'a'
matrix = [
  [1, 2],
  [3],
]
tab = 'a	b'
'é' = 2

[profiles.work.empty]

[[profiles.work.points]]
x = 1

[[profiles.work.points]]
x = 2

[[profiles.work.points.y]]
z = 3
)");
}

TEST(WriteDocument, QuotesStringsByTheirContent) {
  struct Case {
    const char* name;
    std::string value;
    std::string written;
  };
  const Case cases[] = {
      {"plain", "abc", "'abc'"},
      {"tab stays literal", "a\tb", "'a\tb'"},
      {"double quote and backslash", "C:\\x \"y\"", "'C:\\x \"y\"'"},
      {"non-ASCII", "模型", "'模型'"},
      {"single quote", "it's", "\"it's\""},
      {"line feed", "a\nb", "\"a\\nb\""},
      {"carriage return", "a\rb", "\"a\\rb\""},
      {"control characters", std::string("\0\x1b\x7f\b\f", 5), "\"\\u0000\\u001B\\u007F\\b\\f\""},
      {"escapes with quote", "'\\\"", "\"'\\\\\\\"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    toml::table doc{{"s", c.value}};
    EXPECT_EQ(write(doc), "s = " + c.written + "\n");
    expectRoundTrip(doc);
  }
}

TEST(WriteDocument, RefusesInvalidUTF8) {
  for (const toml::table& doc : {toml::table{{"s", "\xC3\x28"}}, toml::table{{"\xFF", 1}},
                                 toml::table{{"t", toml::table{{"k", toml::array{"ok", "\xE2\x82"}}}}}}) {
    EXPECT_FALSE(writeDocument(doc).has_value());
  }
}

// sameTree is what every round-trip check below relies on, so it must see
// the differences a faulty writer would make.
TEST(SameTree, SeesTypeAndValueChanges) {
  const std::pair<const char*, const char*> different[] = {
      {"a = 0.0", "a = -0.0"},
      {"a = 1", "a = 1.0"},
      {"a = '1'", "a = 1"},
      {"a = 1979-05-27T07:32:00", "a = 1979-05-27T07:32:00Z"},
      {"a = 1979-05-27T07:32:00Z", "a = 1979-05-27T07:32:00+00:01"},
      {"a = 07:32:00.1", "a = 07:32:00.10001"},
      {"a = [1, 2]", "a = [2, 1]"},
      {"a = {}", "a = []"},
      {"a = { b = 1 }", "a = { b = 1, c = 2 }"},
      {"'a b' = 1", "'a  b' = 1"},
  };
  for (const auto& [x, y] : different) {
    SCOPED_TRACE(std::string(x) + " | " + y);
    EXPECT_FALSE(sameTree(parse(x), parse(y)));
    EXPECT_FALSE(sameTree(parse(y), parse(x)));
  }
  EXPECT_TRUE(sameTree(parse("a = nan"), parse("a = -nan")));
  EXPECT_TRUE(sameTree(parse("a = { b = 1 }"), parse("[a]\nb = 1")));
}

// Documents that a user's Quill configuration might hold, and the corners of
// TOML a writer gets wrong: every one keeps its tree through merge and write.
TEST(WriteDocument, RoundTripsTrickyDocuments) {
  const char* corpus[] = {
      "",
      R"(model = "gpt-5"
model_provider = "openai"
approval_policy = "never"
sandbox_mode = "workspace-write"
[sandbox_workspace_write]
network_access = true
writable_roots = ["/tmp", "/home/u/src"]
[mcp_servers.fs]
command = "npx"
args = ["-y", "@scope/server-fs", "/home/u"]
startup_timeout_sec = 20.5
[mcp_servers.fs.env]
"HTTP PROXY" = "http://127.0.0.1:3128"
[model_providers.azure]
name = "Azure"
base_url = "https://x.openai.azure.com/openai"
query_params = { api-version = "2025-04-01-preview" }
[profiles.deep]
model = "o3"
model_reasoning_effort = "high"
[[notify]]
cmd = ["notify-send", "Quill"]
[tui]
notifications = ["agent-turn-complete"]
)",
      R"(s1 = "tab\tquote\"back\\slash"
s2 = 'C:\Users\nobody'
s3 = """
multi
line"""
s4 = '''
it's ''raw'' 
'''
s5 = "\u00e9\U0001F600 \u0000 \u001f \u007f"
s6 = "\r\n"
s7 = ""
s8 = """line-ending backslash \
  é、﴿ and on"""
)",
      R"(imax = 9223372036854775807
imin = -9223372036854775808
hex = 0xDEADBEEF
oct = 0o755
bin = 0b1101
under = 1_000_000
pinf = inf
ninf = -inf
pnan = nan
nnan = -nan
nzero = -0.0
pzero = +0.0
exp = 6.626e-34
big = 1.7976931348623157e308
tiny = 5e-324
point = 0.1
frac = 3.0
)",
      R"(odt = 1979-05-27T07:32:00Z
odt2 = 1979-05-27T00:32:00.999999-07:00
odt3 = 1979-05-27 07:32:00+05:30
odt4 = 1979-05-27T00:32:00.123456789+14:00
ldt = 1979-05-27T07:32:00
ldt2 = 1979-05-27T00:32:00.5
ld = 1979-05-27
lt = 07:32:00
lt2 = 00:32:00.999999
)",
      R"([[a]]
x = 1
[[a.b]]
y = 1
[[a.b]]
y = 2
[a.c]
z = 3
[[a]]
[[a]]
x = 3
[a.c.d]
deep = true
)",
      R"(inline = { a = 1, b = { c = [1, { d = "e" }] }, "k k" = [] }
arr_of_inline = [{ a = 1 }, { b = 2 }]
mixed = [1, "two", 3.0, [4], { five = 5 }, 1979-05-27]
nested = [[[]], [[1]], [[{ x = [] }]]]
empty_arr = []
empty_tab = {}
)",
      R"("quoted key" = 1
'it"s' = 1
"it's" = 2
"back\\slash" = 3
"new\nline" = 4
"" = 5
"é" = 6
"键" = 7
"1.2" = 8
a.b.c = 9
"a.b".c = 10
-dash_and_under- = 11
1234 = 12
true = 13
"\u007f" = 14
[" spaced table ".'x y']
v = 1
["表".'值']
v = 2
)",
      R"([only.subtables.here]
x = 1
[only.other]
[empty]
[empty.nested]
)",
      R"(model_providers = "not a table"
profile = "gone"
)",
      R"(model_providers = { "pinelark-openai" = { name = "old", extra = 1 }, other = { base_url = "https://o" } }
)",
  };
  const std::string primary(build::primaryURL());
  for (const char* source : corpus) {
    SCOPED_TRACE(source);
    toml::table doc = parse(source);
    expectRoundTrip(doc);
    for (const std::string& base : {primary, std::string("https://x.example/it's/\u00e9")}) {
      toml::table merged = doc;
      merge(merged, base, "sk-'key\"with\tquotes", "vendor/model:1.0");
      expectRoundTrip(merged);
    }
  }
}

// ---- the TOML 1.0 test suite ----

std::vector<std::filesystem::path> suiteFiles(const std::string& kind) {
  std::vector<std::filesystem::path> files;
  std::filesystem::path root = std::filesystem::path(PQ_SOURCE_DIR) / "tests/fixtures/toml-test" / kind;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root, ec)) {
    if (e.is_regular_file() && e.path().extension() == ".toml") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

TEST(TomlSuite, ValidDocumentsSurviveWritingAndMerging) {
  const auto files = suiteFiles("valid");
  ASSERT_FALSE(files.empty()) << "the TOML corpus is missing from tests/fixtures";
  for (const auto& file : files) {
    SCOPED_TRACE(file.string());
    auto read = readConfig(file.string());
    ASSERT_TRUE(read.has_value()) << read.error().text();
    expectRoundTrip(read->document);
    merge(read->document, "https://llm.example.org", "sk-secret-key", "m");
    expectRoundTrip(read->document);
  }
}

TEST(TomlSuite, InvalidDocumentsAreRefused) {
  const auto files = suiteFiles("invalid");
  ASSERT_FALSE(files.empty()) << "the TOML corpus is missing from tests/fixtures";
  for (const auto& file : files) {
    SCOPED_TRACE(file.string());
    auto read = readConfig(file.string());
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().text(), kMsgMalformed);
  }
}

}  // namespace
}  // namespace pq::configwriter
