// Lists every network of a MaxMind DB file with one text member of its
// record, one "<network>/<prefix><TAB><value>" line each, for the build step
// that rewrites the GeoIP data in the layout the program reads.
//
//   vantrel_geoip_networks <file.mmdb> <member> <out.txt>
//
// In a file of IPv6 networks the IPv4 part (::/96 and the subtrees aliased to
// it) is left out: IPv4 networks come from the IPv4 file.
#include <arpa/inet.h>
#include <maxminddb.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

struct Step {
  std::uint32_t node;
  int depth;
  std::array<std::uint8_t, 16> bits;
};

void set_bit(std::array<std::uint8_t, 16>& bits, int index) { bits[index / 8] |= 0x80 >> (index % 8); }

// The node reached by `depth` zero bits, or the node count when the path ends early.
std::uint32_t node_after_zeros(const MMDB_s& db, int depth) {
  std::uint32_t node = 0;
  for (int i = 0; i < depth; ++i) {
    MMDB_search_node_s n{};
    if (MMDB_read_node(&db, node, &n) != MMDB_SUCCESS || n.left_record_type != MMDB_RECORD_TYPE_SEARCH_NODE) {
      return db.metadata.node_count;
    }
    node = static_cast<std::uint32_t>(n.left_record);
  }
  return node;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <file.mmdb> <member> <out.txt>\n", argv[0]);
    return 2;
  }
  std::FILE* out = std::fopen(argv[3], "w");
  if (!out) {
    std::fprintf(stderr, "%s: %s\n", argv[3], std::strerror(errno));
    return 1;
  }
  MMDB_s db{};
  if (int status = MMDB_open(argv[1], MMDB_MODE_MMAP, &db); status != MMDB_SUCCESS) {
    std::fprintf(stderr, "%s: %s\n", argv[1], MMDB_strerror(status));
    return 1;
  }
  const char* member = argv[2];
  const bool v6 = db.metadata.ip_version == 6;
  const int width = v6 ? 128 : 32;
  const std::uint32_t ipv4_node = v6 ? node_after_zeros(db, 96) : db.metadata.node_count;

  std::unordered_map<std::uint32_t, std::string> values;
  auto value_of = [&](MMDB_entry_s entry) -> const std::string& {
    auto [it, added] = values.try_emplace(entry.offset);
    if (added) {
      MMDB_entry_data_s data{};
      if (MMDB_get_value(&entry, &data, member, nullptr) == MMDB_SUCCESS && data.has_data &&
          data.type == MMDB_DATA_TYPE_UTF8_STRING) {
        it->second.assign(data.utf8_string, data.data_size);
      }
    }
    return it->second;
  };

  std::vector<Step> stack{{0, 0, {}}};
  char text[INET6_ADDRSTRLEN];
  while (!stack.empty()) {
    Step step = stack.back();
    stack.pop_back();
    if (v6 && step.node == ipv4_node) continue;
    MMDB_search_node_s node{};
    if (MMDB_read_node(&db, step.node, &node) != MMDB_SUCCESS) {
      std::fprintf(stderr, "%s: node %u doesn't read\n", argv[1], step.node);
      MMDB_close(&db);
      return 1;
    }
    for (int side = 1; side >= 0; --side) {
      Step next{0, step.depth + 1, step.bits};
      if (side == 1) set_bit(next.bits, step.depth);
      auto type = side ? node.right_record_type : node.left_record_type;
      auto record = side ? node.right_record : node.left_record;
      if (type == MMDB_RECORD_TYPE_SEARCH_NODE && next.depth < width) {
        next.node = static_cast<std::uint32_t>(record);
        stack.push_back(next);
      } else if (type == MMDB_RECORD_TYPE_DATA) {
        const auto& value = value_of(side ? node.right_record_entry : node.left_record_entry);
        if (value.empty()) continue;
        ::inet_ntop(v6 ? AF_INET6 : AF_INET, next.bits.data(), text, sizeof text);
        std::fprintf(out, "%s/%d\t%s\n", text, next.depth, value.c_str());
      }
    }
  }
  MMDB_close(&db);
  if (std::fclose(out) != 0) {
    std::fprintf(stderr, "%s: %s\n", argv[3], std::strerror(errno));
    return 1;
  }
  return 0;
}
