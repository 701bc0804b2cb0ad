/*
 * Answers the web view's asset requests, either from the embedded table or from a file on disk
 * that was admitted before. serve sorts them: a decoded path that starts with two slashes goes to
 * serve_media, anything else is looked up among the embedded assets. serve_media resolves the path
 * again through the media scope, opens the result and sends all of it or one byte range. Both
 * finish the request on every path, with a response or an error, and then drop their own
 * references.
 */
#include "desktop/platform/asset_scheme.h"

#include <webkit2/webkit2.h>

#include <string>

#include "base/url.h"
#include "desktop/embedded_assets.h"

namespace tovan::desktop::platform {

namespace fs = std::filesystem;

namespace {

const char* media_type(const fs::path& path) {
  const std::string ext = path.extension().string();
  static const std::pair<const char*, const char*> types[] = {
      {".png", "image/png"},   {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".gif", "image/gif"},
      {".webp", "image/webp"}, {".mp4", "video/mp4"},  {".webm", "video/webm"}, {".ogg", "audio/ogg"},
      {".mp3", "audio/mpeg"},  {".wav", "audio/wav"},  {".m4a", "audio/mp4"},   {".mov", "video/quicktime"}};
  for (const auto& [e, type] : types) {
    // Case is ignored, so "PHOTO.JPG" is image/jpeg. The type rests on the extension alone; the
    // content is not read.
    if (g_ascii_strcasecmp(ext.c_str(), e) == 0) return type;
  }
  return "application/octet-stream";
}

}  // namespace

void AssetScheme::register_on(WebKitWebContext* context) {
  // The context keeps a bare pointer to this object and gets no destroy function, so the object
  // must outlive every request the context can make.
  webkit_web_context_register_uri_scheme(
      context, "asset", +[](WebKitURISchemeRequest* request, gpointer self) { static_cast<AssetScheme*>(self)->serve(request); },
      this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "asset");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "asset");
}

base::Status AssetScheme::admit(const fs::path& canonical) {
  if (!media_.approve(canonical)) return base::fail("Media is no longer available");
  return {};
}

// The asset scheme: the embedded table, and files the host admitted.
void AssetScheme::serve(WebKitURISchemeRequest* request) {
  auto fail = [request](const char* why) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  };
  // view_ is null until serve_view is called, so that call has to come before the first page load.
  if (webkit_uri_scheme_request_get_web_view(request) != view_) return fail("Not available");
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (uri == nullptr || !g_str_has_prefix(uri, "asset://localhost/")) return fail("Not available");
  std::string path = webkit_uri_scheme_request_get_path(request);
  // A query or fragment is no part of the asset's name, so "/index.html?x=1" is looked up as
  // "/index.html".
  if (auto q = path.find_first_of("?#"); q != std::string::npos) path.resize(q);
  const std::string decoded = base::percent_decode_text(path);
  // A media request carries an absolute path behind the leading slash: "//tmp/a.png" after
  // decoding is passed on as "/tmp/a.png". "/index.html" has "i" at index 1 and stays with the
  // embedded table, which is searched by the undecoded path.
  if (decoded.size() > 1 && decoded[1] == '/') return serve_media(request, decoded.substr(1));
  if (path == "/" || path.empty()) path = "/index.html";
  auto asset = find_embedded_asset(path);
  if (!asset) return fail("Not found");
  auto bytes = decompress_asset(*asset);
  if (!bytes) return fail("Not found");
  auto* holder = new std::string(std::move(*bytes));
  // The stream reads the string in place and is given a free function that does nothing. The
  // string is tied to the stream as object data below, so it is deleted only when the last
  // reference to the stream goes.
  GInputStream* stream = g_memory_input_stream_new_from_data(holder->data(), static_cast<gssize>(holder->size()),
                                                             [](gpointer) {});
  g_object_set_data_full(G_OBJECT(stream), "bytes", holder, [](gpointer p) { delete static_cast<std::string*>(p); });
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(holder->size()));
  webkit_uri_scheme_response_set_content_type(response, std::string(asset->mime).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (asset->mime == "text/html") {
    soup_message_headers_append(headers, "Content-Security-Policy", content_security_policy(path).c_str());
  }
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // Once headers are given, the engine takes the type from them: without it here, "nosniff"
  // refuses the style sheet and the page shows unstyled.
  soup_message_headers_replace(headers, "Content-Type", std::string(asset->mime).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The response holds its own reference to the stream and the request took what it needs, so only
  // this function's references are dropped here.
  g_object_unref(response);
  g_object_unref(stream);
}

void AssetScheme::serve_media(WebKitURISchemeRequest* request, const std::string& requested) {
  // The resolved path is the one opened below, not the requested text, so a link is followed once,
  // by the check itself.
  auto resolved = media_.resolve(requested);
  if (!resolved) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "Not available");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GFile* file = g_file_new_for_path(resolved->c_str());
  GFileInputStream* stream = g_file_read(file, nullptr, nullptr);
  // The size is asked of the open stream rather than of the path, so it belongs to the very file
  // that is being sent, even if the name is replaced meanwhile.
  GFileInfo* info = stream != nullptr ? g_file_input_stream_query_info(stream, G_FILE_ATTRIBUTE_STANDARD_SIZE, nullptr, nullptr) : nullptr;
  g_object_unref(file);
  if (stream == nullptr || info == nullptr) {
    if (info != nullptr) g_object_unref(info);
    if (stream != nullptr) g_object_unref(stream);
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not available");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const auto size = static_cast<std::uint64_t>(g_file_info_get_size(info));
  g_object_unref(info);
  SoupMessageHeaders* in = webkit_uri_scheme_request_get_http_headers(request);
  const char* range_header = in != nullptr ? soup_message_headers_get_one(in, "Range") : nullptr;
  // The default covers the whole file; the test for 0 keeps size - 1 from wrapping on an empty
  // one.
  ByteRange range{0, size == 0 ? 0 : size - 1};
  RangeOutcome outcome = range_header != nullptr ? parse_byte_range(range_header, size, range) : RangeOutcome::whole;
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Accept-Ranges", "bytes");
  WebKitURISchemeResponse* response = nullptr;
  if (outcome == RangeOutcome::unsatisfiable) {
    GInputStream* empty = g_memory_input_stream_new();
    response = webkit_uri_scheme_response_new(empty, 0);
    g_object_unref(empty);
    soup_message_headers_append(headers, "Content-Range", ("bytes */" + std::to_string(size)).c_str());
    webkit_uri_scheme_response_set_status(response, 416, nullptr);
  } else {
    std::uint64_t length = size;
    if (outcome == RangeOutcome::partial) {
      // The response reads from the stream's current position, so the seek sets the start and the
      // length sets the end. For "bytes=100-199" of 1000 bytes it seeks to 100, sends 199 - 100 +
      // 1 = 100 bytes and reports "bytes 100-199/1000".
      g_seekable_seek(G_SEEKABLE(stream), static_cast<goffset>(range.first), G_SEEK_SET, nullptr, nullptr);
      length = range.last - range.first + 1;
    }
    response = webkit_uri_scheme_response_new(G_INPUT_STREAM(stream), static_cast<gint64>(length));
    if (outcome == RangeOutcome::partial) {
      soup_message_headers_append(headers, "Content-Range",
                                  ("bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" +
                                   std::to_string(size)).c_str());
      webkit_uri_scheme_response_set_status(response, 206, nullptr);
    } else {
      webkit_uri_scheme_response_set_status(response, 200, nullptr);
    }
  }
  webkit_uri_scheme_response_set_content_type(response, media_type(*resolved));
  // Set among the headers as well as on the response, for the reason given in serve: the engine
  // takes the type from the headers once they are given.
  soup_message_headers_replace(headers, "Content-Type", media_type(*resolved));
  // A media file is shown as its name's type only: a page saved as a picture never runs.
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace tovan::desktop::platform
