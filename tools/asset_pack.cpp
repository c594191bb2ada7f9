// Compresses every file of the page build with Brotli into a C++ source
// that defines built_in_assets(). Usage: vantrel_asset_pack <dist folder> <output.cpp>
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  // Inserting an empty file sets the fail bit on out, but str() still gives the empty string that
  // is wanted.
  out << in.rdbuf();
  return out.str();
}

// Returns an empty string on failure. Brotli's output is at least one byte even for empty input,
// so an empty result can't be mistaken for a success.
std::string compress(const std::string& data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 64, '\0');
  // Goes in as the room available and comes back as the number of bytes written, to which the
  // buffer is then cut.
  std::size_t size = out.size();
  bool ok = BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                  reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                                  reinterpret_cast<std::uint8_t*>(out.data()));
  if (!ok) return {};
  out.resize(size);
  return out;
}

// Octal escapes keep the literal unambiguous whatever byte follows.
std::string literal(const std::string& bytes) {
  std::string out = "\"";
  std::size_t column = 0;
  // The byte must be unsigned, or values from 128 up would be formatted as negative numbers. A
  // newline followed by "7" becomes \012\067.
  for (unsigned char c : bytes) {
    out += fmt::format("\\{:03o}", c);
    // Closes the literal after 40 bytes and opens another on the next line; the compiler joins
    // adjacent literals into one.
    if (++column % 40 == 0) out += "\"\n    \"";
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: vantrel_asset_pack <dist folder> <output.cpp>\n");
    return 2;
  }
  fs::path root = argv[1];
  std::vector<fs::path> files;
  std::error_code ec;
  // With an error code the iterator reports a failure in ec instead of throwing, so the loop has
  // to test ec as well as the end.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file()) files.push_back(it->path());
  }
  // An empty folder is an error too, since the generated array can't have zero elements.
  if (ec || files.empty()) {
    std::fprintf(stderr, "vantrel_asset_pack: no page files in %s\n", root.c_str());
    return 1;
  }
  // Directory order is unspecified; sorting gives the same numbering and the same output for the
  // same files.
  std::ranges::sort(files);

  std::string data;
  std::string table;
  std::size_t index = 0, stored = 0, plain = 0;
  for (const auto& file : files) {
    std::string bytes = read_all(file);
    std::string packed = compress(bytes);
    if (packed.empty() && !bytes.empty()) {
      std::fprintf(stderr, "vantrel_asset_pack: can't compress %s\n", file.c_str());
      return 1;
    }
    // For a root of dist, the file dist/js/a.js gets the path "/js/a.js".
    std::string path = "/" + fs::relative(file, root).generic_string();
    data += fmt::format("constexpr char kAsset{}[] =\n    {};\n", index, literal(packed));
    // The packed size is stored because the data may contain zero bytes and the literal adds one
    // at its end. The last number is the size before compression.
    table += fmt::format("    {{\"{}\", {{kAsset{}, {}}}, {}}},\n", path, index, packed.size(), bytes.size());
    stored += packed.size();
    plain += bytes.size();
    ++index;
  }

  std::string out = fmt::format(
      "// Made by vantrel_asset_pack from the page build: {} files, {} bytes stored for {}.\n"
      "#include \"page_assets.hpp\"\n\n"
      "namespace vantrel {{\nnamespace {{\n\n{}\nconstexpr platform::Asset kAssets[] = {{\n{}}};\n\n}}  // namespace\n\n"
      "platform::AssetTable built_in_assets() {{ return kAssets; }}\n\n}}  // namespace vantrel\n",
      files.size(), stored, plain, data, table);
  fs::path output = argv[2];
  // Writing beside the output keeps both names on one file system, so the rename can replace the
  // old file in one step. The stream's block ends first, which flushes and closes it.
  fs::path temp = output;
  temp += ".tmp";
  {
    std::ofstream o(temp, std::ios::binary | std::ios::trunc);
    o << out;
    if (!o) {
      std::fprintf(stderr, "vantrel_asset_pack: can't write %s\n", temp.c_str());
      return 1;
    }
  }
  fs::rename(temp, output, ec);
  if (ec) {
    std::fprintf(stderr, "vantrel_asset_pack: can't write %s\n", output.c_str());
    return 1;
  }
  return 0;
}
