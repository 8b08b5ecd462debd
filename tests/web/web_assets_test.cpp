/*
 * Checks the web assets as the program finds them by name: the index page must refer to its script
 * and style sheet by a path carrying the assets' hash, and the lookup must know each listed file
 * and answer null otherwise.
 */
#include <gtest/gtest.h>

#include <string>

#include "web/web_assets.h"

namespace {

std::string textOf(const WebAsset& asset) { return std::string(reinterpret_cast<const char*>(asset.data), asset.size); }

TEST(WebAssets, ThePageNamesItsAssetsByTheirHash) {
    const std::string page = textOf(webIndex());
    const std::string prefix = "/ui/" + std::string(webAssetsHash()) + "/";
    EXPECT_EQ(webAssetsHash().size(), 16u);
    EXPECT_NE(page.find(prefix + "main.js"), std::string::npos) << page;
    EXPECT_NE(page.find(prefix + "app.css"), std::string::npos);
    EXPECT_EQ(page.find("@ASSETS@"), std::string::npos);
    // No script of its own: the page runs under a policy without inline scripts.
    EXPECT_EQ(page.find("<script>"), std::string::npos);
    // The leading blank catches attributes such as onclick; it also means the page's text may hold
    // no word beginning with "on".
    EXPECT_EQ(page.find(" on"), std::string::npos) << "inline event handler";
}

TEST(WebAssets, EveryModuleItImportsIsEmbedded) {
    for (const char* name : {"main.js", "api.js", "table.js", "details.js", "form.js", "status.js", "dicom.js", "app.css"}) {
        const WebAsset* asset = findWebAsset(name);
        ASSERT_NE(asset, nullptr) << name;
        EXPECT_GT(asset->size, 0u);
    }
    EXPECT_STREQ(findWebAsset("main.js")->contentType, "text/javascript; charset=utf-8");
    EXPECT_STREQ(findWebAsset("app.css")->contentType, "text/css; charset=utf-8");
    EXPECT_EQ(findWebAsset("../CMakeLists.txt"), nullptr);
    EXPECT_EQ(findWebAsset(""), nullptr);
}

}  // namespace
