// The release manifest compiled into the program: one pinned Quill package
// per platform, with its address, exact size and SHA-256 digest.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/types.h"

namespace pq {

// Decodes a manifest document by the classic JSON rules; "upstream" and any
// other unknown member are ignored.
Result<std::vector<Asset>> decodeManifest(std::string_view text);

// The entry whose Platform equals `platform` byte for byte, decoded afresh
// from `manifest` (the compiled-in one by default). On failure every field
// of the record is empty.
Result<Asset> assetFor(const std::string& platform);
Result<Asset> assetFor(const std::string& platform, std::string_view manifest);

}  // namespace pq
