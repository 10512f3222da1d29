// Quill's configuration documents: reading, merging the service settings and
// writing them back as TOML text. toml++ is only a parser here; the text is
// produced by our own writer, because no toml++ formatter setting keeps every
// value intact (multi-line strings lose their first line feed) while meeting
// the layout Quill's users see.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "configwriter/toml.h"

namespace pq::configwriter {

struct ConfigFile {
  toml::table document;
  std::optional<std::string> raw;  // the bytes as read, a byte-order mark included; absent when no file
};

// Reads and parses a configuration file. A missing file is an empty document
// with no bytes; an existing empty file is an empty document with empty bytes.
pq::Result<ConfigFile> readConfig(const std::string& path);

// Parses the bytes of a configuration file, one leading byte-order mark
// allowed.
pq::Result<toml::table> parseConfig(std::string_view bytes);


// Sets model, model_provider and the provider entry for `base`, drops a
// top-level profile, and keeps every other key as it was.
toml::table& merge(toml::table& document, std::string_view base, std::string_view key, std::string_view model);

// The document as TOML text: in every table the key/value pairs first, then
// the sub-tables, each group in byte order of the keys. Fails only on text
// that is not valid UTF-8.
pq::Result<std::string> writeDocument(const toml::table& document);

}  // namespace pq::configwriter
