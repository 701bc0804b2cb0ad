#pragma once
// The "asset" scheme of the web view: the embedded interface (with its security headers) and the
// local media files the host admitted, with byte ranges for players. Nothing else is served.

#include <filesystem>

#include "base/result.h"
#include "desktop/media_scope.h"

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;

namespace tovan::desktop::platform {

class AssetScheme {
 public:
  // Main thread, before the view exists: registers the scheme as secure and CORS-enabled.
  void register_on(WebKitWebContext* context);
  // The one view whose requests are answered.
  void serve_view(WebKitWebView* view) { view_ = view; }
  // Lets the page load this file (a canonical path) for the rest of the run. Any thread.
  base::Status admit(const std::filesystem::path& canonical);

 private:
  void serve(WebKitURISchemeRequest* request);
  void serve_media(WebKitURISchemeRequest* request, const std::string& requested);

  WebKitWebView* view_ = nullptr;
  MediaScope media_;
};

}  // namespace tovan::desktop::platform
