// The operators' web page on an HttpServer: "/" serves the page, and
// "/ui/<hash>/<file>" its stylesheet and script modules (web/web_assets.h).
//
// Every answer carries a strict Content-Security-Policy (only the
// server's own scripts, styles and API; no inline script) and
// X-Content-Type-Options: nosniff. The assets may be cached for a year
// (their path changes with their content); the page itself is checked
// again at every load. An asset path of another hash is 404, as is any
// other file name.
#pragma once

class HttpServer;

void addWebPageRoutes(HttpServer& server);
