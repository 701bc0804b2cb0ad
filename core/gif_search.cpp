/*
 * Finds a service key, turns a search text into one HTTPS request and reduces the JSON answer to a
 * short array of results. search_gifs and search_gifs_on share one path: check key and query,
 * build the address, fetch it, parse the body, then pass the document through parse_gif_results
 * and parse_gif_item. An unusable item is skipped without failing the search, while a failed fetch
 * or malformed JSON ends it. Buffers that held the key are overwritten as soon as their last use
 * is over, so the order of those steps matters.
 */
#include "core/gif_search.h"

#include <boost/json.hpp>

#include <algorithm>
#include <cstdlib>

#include "base/crypto.h"
#include "base/unicode.h"
#include "base/url.h"
#include "core/credentials.h"
#include "core/public_fetch.h"

#ifndef TOVAN_DEFAULT_KLIPY_API_KEY
#define TOVAN_DEFAULT_KLIPY_API_KEY ""
#endif

namespace tovan::core {

namespace json = boost::json;

namespace {

constexpr std::size_t kMaxSavedKeyBytes = 512;
constexpr std::size_t kMaxQueryCharacters = 200;
// Caps the answer whatever the service sends; the request asks for the same number in its "limit"
// pair, so change both together.
constexpr std::size_t kMaxResults = 24;

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// A URL member the picker may hand to the host: a string the guarded fetch would accept.
const json::string* acceptable_url(const json::object& formats, std::string_view name) {
  // The pointer returned leads into `formats`, so it is valid only while the parsed answer lives.
  // A missing format, a non-text address and a refused address all give nullptr, which lets the
  // caller simply try the next name.
  const auto* format = formats.if_contains(name);
  if (format == nullptr || !format->is_object()) return nullptr;
  const auto* url = format->get_object().if_contains("url");
  if (url == nullptr || !url->is_string()) return nullptr;
  if (!validate_public_url(url->get_string())) return nullptr;
  return &url->get_string();
}

}  // namespace

std::string_view default_gif_api_key() { return TOVAN_DEFAULT_KLIPY_API_KEY; }

base::Secret resolve_gif_api_key(CredentialStore& store, std::string_view default_key) {
  if (const char* variable = std::getenv("TOVANCHAT_KLIPY_API_KEY")) {
    const std::string_view value(variable);
    // A variable that is set but blank or not valid UTF-8 does not end the lookup: control falls
    // through to the stored key.
    if (base::is_valid_utf8(value)) {
      const auto trimmed = base::trim_white_space(value);
      if (!trimmed.empty()) return base::Secret::from_text(trimmed);
    }
  }
  // Two things are tested: that the read succeeded, and that it found a key.
  auto stored = store.read_service_key(kKlipyServiceName);
  if (stored && *stored) {
    // The Secret read from the store zeroes its own bytes when it goes.
    const auto trimmed = base::trim_white_space((*stored)->reveal_text());
    if (!trimmed.empty()) return base::Secret::from_text(trimmed);
  }
  return base::Secret::from_text(base::trim_white_space(default_key));
}

base::Status save_gif_api_key(CredentialStore& store, std::string_view value) {
  // The size is counted in bytes and before trimming, so surrounding white space uses up part of
  // the 512.
  if (value.size() > kMaxSavedKeyBytes || !base::is_valid_utf8(value)) return base::fail("Invalid GIF provider key");
  // The scalars are the key in another form: zeroed before they are released.
  std::u32string scalars = base::utf8_to_scalars(value);
  // The untrimmed value is examined, so a key with a line break at its end is refused, not
  // shortened.
  const bool has_control = std::any_of(scalars.begin(), scalars.end(), is_control);
  // Runs before the result is acted on, so the refusing and the storing path both leave the buffer
  // zeroed.
  base::secure_zero(scalars.data(), scalars.capacity() * sizeof(char32_t));
  if (has_control) return base::fail("Invalid GIF provider key");
  return store.write_service_key(kKlipyServiceName, base::SecretView(base::trim_white_space(value)));
}

base::Result<json::value> search_gifs_on(const PreviewNetwork* network, base::SecretView key, std::string_view query) {
  // Key and query are both checked before anything is sent, so a blank key or an overlong query
  // costs no request.
  const auto trimmed_key = base::trim_white_space(key.reveal_text());
  if (trimmed_key.empty()) return base::fail("Add a Klipy API key in Playback settings to use GIF search");
  // Counts scalar values, not bytes, and includes surrounding white space: 200 pass, 201 are
  // refused.
  if (base::count_scalar_values(query) > kMaxQueryCharacters) {
    return base::fail("GIF searches must be shorter than 200 characters");
  }
  const auto trimmed = base::trim_white_space(query);
  // The key must stay the first pair, because the zeroing below reaches it through pairs.front().
  base::QueryPairs pairs{{"key", std::string(trimmed_key)},
                         {"client_key", "tovan-chat"},
                         {"limit", "24"},
                         {"media_filter", "tinygif,gif"},
                         {"contentfilter", "medium"}};
  if (!trimmed.empty()) pairs.emplace_back("q", std::string(trimmed));
  // The address carries the key: it and the pairs are zeroed once the request is done, and no text
  // built from them leaves this function.
  std::string query_text = base::serialize_form_urlencoded(pairs);
  base::secure_zero(pairs.front().second);
  std::string url;
  // Room for the whole address up front: scheme, host, path and "?" take 34 characters at most,
  // within the 64. Without it an append could move the text and leave a copy of the key in the
  // released buffer.
  url.reserve(64 + query_text.size());
  url.append("https://").append(kKlipyApiHost).append(trimmed.empty() ? "/v2/featured" : "/v2/search").append("?");
  url.append(query_text);
  base::secure_zero(query_text);
  auto fetched = fetch_public_on(network, url, kGifSearchLimit);
  // Placed before the failure check so that a failed fetch also leaves the address zeroed.
  base::secure_zero(url);
  if (!fetched) return fetched.failure();
  json::error_code error;
  const json::value document = json::parse(fetched->body, error);
  if (error) return base::fail("Invalid GIF search response");
  return parse_gif_results(document);
}

base::Result<json::value> search_gifs(base::SecretView key, std::string_view query) {
  return search_gifs_on(nullptr, key, query);
}

json::value parse_gif_results(const json::value& answer) {
  json::array results;
  const auto* object = answer.if_object();
  if (object == nullptr) return results;
  const json::array* list = nullptr;
  // An array under "results" wins even when it is empty; "data" is consulted only when "results"
  // is missing or not an array.
  if (const auto* r = object->if_contains("results"); r != nullptr && r->is_array()) {
    list = &r->get_array();
  } else if (const auto* d = object->if_contains("data"); d != nullptr && d->is_array()) {
    list = &d->get_array();
  }
  if (list == nullptr) return results;
  // The cap applies to entries looked at, not to entries kept: of 30 entries with 2 unusable among
  // the first 24, 22 are returned.
  const std::size_t count = std::min(list->size(), kMaxResults);
  for (std::size_t i = 0; i < count; ++i) {
    if (auto item = parse_gif_item((*list)[i])) results.push_back(std::move(*item));
  }
  return results;
}

std::optional<json::value> parse_gif_item(const json::value& item) {
  const auto* object = item.if_object();
  if (object == nullptr) return std::nullopt;
  const auto* formats_value = object->if_contains("media_formats");
  if (formats_value == nullptr || !formats_value->is_object()) return std::nullopt;
  const auto& formats = formats_value->get_object();
  const json::string* url = nullptr;
  // The first acceptable address in this order becomes the result's "url"; one that is refused
  // just gives way to the next.
  for (std::string_view name : {"gif", "mediumgif", "tinygif"}) {
    if ((url = acceptable_url(formats, name)) != nullptr) break;
  }
  if (url == nullptr) return std::nullopt;
  const json::string* preview = acceptable_url(formats, "tinygif");
  json::value title("GIF");
  if (const auto* d = object->if_contains("content_description"); d != nullptr && d->is_string()) {
    title = *d;
  } else if (const auto* t = object->if_contains("title"); t != nullptr && t->is_string()) {
    title = *t;
  }
  const auto* id = object->if_contains("id");
  // Members in ascending order of their names.
  json::object result;
  result["id"] = id != nullptr ? *id : json::value(nullptr);
  // Without an acceptable "tinygif" the main address doubles as the preview, so both members are
  // always filled.
  result["preview"] = preview != nullptr ? *preview : *url;
  result["title"] = std::move(title);
  result["url"] = *url;
  return json::value(std::move(result));
}

}  // namespace tovan::core
