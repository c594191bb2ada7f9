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

}  // namespace vantrel::platform
