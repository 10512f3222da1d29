#include "runtime/manifest.h"

#include "base/build_info.h"
#include "base/json.h"

namespace pq {

namespace {

Error malformedManifest() { return newError("发布记录格式不正确"); }

}  // namespace

Result<std::vector<Asset>> decodeManifest(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return fail(doc.error());
  std::vector<Asset> assets;
  if (doc->is_null()) return assets;
  if (!doc->is_array()) return fail(malformedManifest());
  for (const json::Value& entry : *doc) {
    Asset a;
    if (entry.is_null()) {
      assets.push_back(a);
      continue;
    }
    if (!entry.is_object()) return fail(malformedManifest());
    for (auto [field, out] : {std::pair{"Platform", &a.Platform},
                              {"Version", &a.Version},
                              {"Name", &a.Name},
                              {"URL", &a.URL},
                              {"SHA256", &a.SHA256}}) {
      if (auto st = json::readText(entry, field, *out); !st) return fail(st.error());
    }
    if (const json::Value* size = json::member(entry, "Size"); size != nullptr && !size->is_null()) {
      // A fraction or a text would silently become some other size.
      if (!size->is_number_integer()) return fail(malformedManifest());
      if (size->is_number_unsigned() && size->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
        return fail(malformedManifest());
      }
      a.Size = size->get<int64_t>();
    }
    assets.push_back(std::move(a));
  }
  return assets;
}

Result<Asset> assetFor(const std::string& platform, std::string_view manifest) {
  auto assets = decodeManifest(manifest);
  if (!assets) return fail(assets.error());
  for (Asset& a : *assets) {
    if (a.Platform == platform) return std::move(a);
  }
  return fail("此配置包仅支持 x64 和 ARM64");
}

Result<Asset> assetFor(const std::string& platform) { return assetFor(platform, build::releaseManifest()); }

}  // namespace pq
