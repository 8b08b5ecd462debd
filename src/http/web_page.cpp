#include "http/web_page.h"

#include <string>

#include "http/http_server.h"
#include "web/web_assets.h"

namespace {

constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

void serve(httplib::Response& response, const WebAsset& asset, const char* cacheControl) {
    response.set_header("Content-Security-Policy", kContentSecurityPolicy);
    response.set_header("X-Content-Type-Options", "nosniff");
    response.set_header("Referrer-Policy", "no-referrer");
    response.set_header("Cache-Control", cacheControl);
    response.set_content(reinterpret_cast<const char*>(asset.data), asset.size, asset.contentType);
}

}  // namespace

void addWebPageRoutes(HttpServer& server) {
    server.route("GET", "/", [](const httplib::Request&, httplib::Response& response, const HttpPathParameters&) {
        serve(response, webIndex(), "no-cache");
    });
    server.route("GET", "/ui/{hash}/{file}",
                 [](const httplib::Request&, httplib::Response& response, const HttpPathParameters& parameters) {
                     // A path with another build's hash must fail: serving today's content there
                     // would let caches keep it under the wrong path.
                     const WebAsset* asset = parameters[0] == webAssetsHash() ? findWebAsset(parameters[1]) : nullptr;
                     // The index is refused here, so that it is not cached for a year under this
                     // path.
                     if (asset == nullptr || asset == &webIndex()) {
                         setJsonError(response, 404, "no such resource");
                         // serve() is not used for the error, so this header is set by hand.
                         response.set_header("X-Content-Type-Options", "nosniff");
                         return;
                     }
                     serve(response, *asset, "public, max-age=31536000, immutable");
                 });
}
