// The operators' web page (the files of web/), embedded at build time by
// cmake/embed_web.cmake, so one binary serves it.
//
// index.html is served at "/"; every other file below "/ui/<hash>/", where
// the hash is made of all the files' contents, so the assets may be kept
// by browsers for good (a changed page has new asset paths). Constant data;
// any thread may read it.
#pragma once

#include <cstddef>
#include <string_view>

struct WebAsset {
    const char* name;         // file name in web/, e.g. "main.js"
    const char* contentType;  // with its charset
    const unsigned char* data;
    size_t size;
};

// The hash in the asset paths.
std::string_view webAssetsHash();
// The page itself.
const WebAsset& webIndex();
// An asset by its name below /ui/<hash>/, or null (index.html included).
const WebAsset* findWebAsset(std::string_view name);
