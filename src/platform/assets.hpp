// The built-in page: files of the page build, Brotli-compressed at build
// time, looked up by path and decompressed when a window asks for them.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace vantrel::platform {

struct Asset {
  std::string_view path;        // absolute: "/index.html"
  std::string_view compressed;  // Brotli
  std::size_t size;             // bytes after decompression
};

using AssetTable = std::span<const Asset>;

// Exact lookup; null when the path is not in the table.
const Asset* find_asset(AssetTable table, std::string_view path);
std::expected<std::string, std::string> decompress_asset(const Asset& asset);
// By extension; modules must be a JavaScript type for the webview to run them.
std::string_view content_type(std::string_view path);

// Where the page is served from; every window's document comes from here.
inline constexpr std::string_view kPageOrigin = "vantrel://app/";

// What answers an address that isn't part of the page: a page of our own, so
// no document without the content security policy is ever made.
inline constexpr std::string_view kNotPartOfPage =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Vantrel</title></head>"
    "<body><p>This address isn't part of Vantrel.</p></body></html>";

struct PageResponse {
  int status = 200;
  std::string content_type;
  std::string body;
};

// The answer to one request of the page's scheme: the asset at `path`, or
// kNotPartOfPage (404; 500 when the built-in copy is damaged).
PageResponse page_response(AssetTable table, std::string_view uri, std::string_view path);

// Whether `uri` is one of the page's HTML documents ("vantrel://app/index.html?approvals=1"):
// the only documents whose script may call the program.
bool is_page_document(AssetTable table, std::string_view uri);

}  // namespace vantrel::platform
