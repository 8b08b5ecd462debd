/*
 * Looks up the embedded assets by exact name with a linear scan of the generated table, and finds
 * the index page once, on the first webIndex call.
 */
#include "web/web_assets.h"

#include <string_view>

// In the generated source.
extern const char* const kWebAssetsHash;
extern const WebAsset kWebAssets[];
extern const size_t kWebAssetCount;

std::string_view webAssetsHash() { return kWebAssetsHash; }

const WebAsset* findWebAsset(std::string_view name) {
    for (size_t i = 0; i < kWebAssetCount; ++i)
        if (name == kWebAssets[i].name) return &kWebAssets[i];
    return nullptr;
}

const WebAsset& webIndex() {
    static const WebAsset* const index = findWebAsset("index.html");
    return *index;
}
