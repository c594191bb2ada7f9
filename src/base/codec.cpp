/*
 * Turns byte strings into base64 or hex text and back. Both base64 alphabets share one encoder,
 * which looks up two characters at a time in tables built at compile time, and one decoder, which
 * wants its padding stripped first. The public base64 decoders therefore check and cut the
 * padding, then hand the body over; bad input gives nullopt rather than a partial result. Nothing
 * mutable is shared: the reverse tables are filled once, at the first decode, and then only read.
 */
#include "base/codec.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace vantrel {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The two characters of every 12 bits: half the lookups of one table per
// character. Sealed values are encoded at every save of a run.
using PairTable = std::array<std::array<char, 2>, 4096>;

constexpr PairTable pair_table(const char* alphabet) {
  PairTable t{};
  // The index's high six bits choose the first character, the low six the second: 0x4D6 is 19 and
  // 22, so the standard table holds "TW" there.
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = {alphabet[i >> 6], alphabet[i & 63]};
  return t;
}

constexpr PairTable kStdPairs = pair_table(kStd);
constexpr PairTable kUrlPairs = pair_table(kUrl);

void put_pair(char* out, const PairTable& pairs, std::uint64_t bits) { std::memcpy(out, pairs[bits & 0xFFF].data(), 2); }

void encode(std::string& out, std::string_view in, const char* alphabet, const PairTable& pairs, bool pad) {
  const std::size_t whole = in.size() / 3, rest = in.size() % 3;
  const std::size_t at = out.size();
  // Four bytes take 4 + 4 = 8 characters with padding, or 4 + 2 = 6 without.
  out.resize(at + whole * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1));
  char* o = out.data() + at;
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const auto* end = p + whole * 3;
  // Six bytes at a time from one eight-byte read, while eight are there.
  for (; end - p >= 8; p += 6, o += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, p, 8);
    // The first byte must be the most significant for the shifts below to pick bits in text order.
    if constexpr (std::endian::native == std::endian::little) word = std::byteswap(word);
    put_pair(o, pairs, word >> 52);
    put_pair(o + 2, pairs, word >> 40);
    put_pair(o + 4, pairs, word >> 28);
    // The low 16 bits left over are the two bytes read beyond these six; p moves by six, so they
    // are read again.
    put_pair(o + 6, pairs, word >> 16);
  }
  for (; p < end; p += 3, o += 4) {
    const std::uint32_t n = std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
    put_pair(o, pairs, n >> 12);
    put_pair(o + 2, pairs, n);
  }
  if (rest == 0) return;
  // Missing bytes count as zero bits: "M" gives 19 and 16, so "TQ", then "==" when padding.
  const std::uint32_t n = std::uint32_t{p[0]} << 16 | (rest == 2 ? std::uint32_t{p[1]} << 8 : 0);
  o[0] = alphabet[n >> 18 & 63];
  o[1] = alphabet[n >> 12 & 63];
  if (rest == 2) o[2] = alphabet[n >> 6 & 63];
  if (pad) {
    if (rest == 1) o[2] = '=';
    o[3] = '=';
  }
}

std::array<int, 256> table(const char* alphabet) {
  std::array<int, 256> t{};
  t.fill(-1);
  for (int k = 0; k < 64; ++k) t[static_cast<std::uint8_t>(alphabet[k])] = k;
  return t;
}

// `text` holds no padding here; a length of 1 mod 4 can't come from any input.
std::optional<std::string> decode_unpadded(std::string_view text, const std::array<int, 256>& t) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    // The cast keeps bytes above 127 from becoming negative indexes where char is signed.
    int v = t[static_cast<std::uint8_t>(c)];
    if (v < 0) return std::nullopt;
    // Old bits may run off the top of acc: fewer than 8 are still unread before each shift, so
    // none of those is lost.
    acc = acc << 6 | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>(acc >> bits & 0xFF));
    }
  }
  // "TQ" leaves 4 zero bits and passes; "TR" leaves 0001 and is refused, since it would decode to
  // the same byte.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;  // non-canonical tail
  return out;
}

// Counts at most two, so a third "=" stays in the body, where the table refuses it.
std::size_t padding_of(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && n < 2 && text[text.size() - 1 - n] == '=') ++n;
  return n;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  encode(out, bytes, kStd, kStdPairs, true);
  return out;
}
void base64_append(std::string& out, std::string_view bytes) { encode(out, bytes, kStd, kStdPairs, true); }
std::string base64url_encode(std::string_view bytes) {
  std::string out;
  encode(out, bytes, kUrl, kUrlPairs, false);
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  static const auto t = table(kStd);
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = padding_of(text);
  auto body = text.substr(0, text.size() - pad);
  if (pad > 0 && body.size() % 4 != 4 - pad) return std::nullopt;
  return decode_unpadded(body, t);
}

std::optional<std::string> base64url_decode(std::string_view text) {
  static const auto t = table(kUrl);
  std::size_t pad = padding_of(text);
  if (pad > 0 && text.size() % 4 != 0) return std::nullopt;
  auto body = text.substr(0, text.size() - pad);
  if (pad > 0 && body.size() % 4 != 4 - pad) return std::nullopt;
  return decode_unpadded(body, t);
}

std::string hex_encode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so c >> 4 stays within 0 to 15 for bytes above 127.
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::optional<std::string> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

}  // namespace vantrel
