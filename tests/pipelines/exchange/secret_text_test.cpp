#include "pipelines/exchange/secret_text.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vantrel {
namespace {

std::string run(char c, std::size_t n) { return std::string(n, c); }

TEST(SecretText, Boundaries) {
  struct Case {
    std::string text;
    bool secret;
  };
  const std::vector<Case> cases{
      {"", false},
      {"xoxb-" + run('A', 9), false},
      {"xoxb-" + run('A', 10), true},
      {"token: xoxp-12-ab-" + run('c', 5), true},
      {"xapp-1-" + run('B', 9), true},
      {"ghp_" + run('a', 29), false},
      {"ghp_" + run('a', 30), true},
      {"xghp_" + run('a', 40), false},  // glued to a word
      {"github_pat_" + run('_', 30), true},
      {"ntn_" + run('9', 30), true},
      {"secret_" + run('Z', 29), false},
      {"sk-" + run('-', 20), true},
      {"sk-" + run('a', 19), false},
      {run('1', 5) + ":" + run('A', 30), false},
      {run('1', 6) + ":" + run('A', 30), true},
      {run('1', 12) + ":" + run('A', 30), true},
      {run('1', 13) + ":" + run('A', 30), false},
      {"ATATT" + run('x', 40), true},
      {"ATCTT" + run('=', 40), true},
      {"ATBTT" + run('x', 40), false},
      {"lin_api_" + run('k', 30), true},
      {"lin_oauth_" + run('k', 29), false},
      {"fmu1-" + run('a', 20), true},
      {"use abcd-efgh-ijkl-mnop here", true},
      {"Abcd-efgh-ijkl-mnop", false},
      {"abcde-fghi-jklm-nopq", false},
      {"abcd-efgh-ijkl-mnopq", false},
      {"Bearer " + run('t', 20), true},
      {"bearer\t" + run('t', 20), true},
      {"BEARER   " + run('/', 20), true},
      {"Bearer " + run('t', 19), false},
      {"-----BEGIN PRIVATE KEY-----", true},
      {"-----BEGIN RSA PRIVATE KEY-----", true},
      {"-----BEGIN EC PRIVATE KEY-----", true},
      {"-----BEGIN ENCRYPTED PRIVATE KEY-----", true},
      {"-----BEGIN PUBLIC KEY-----", false},
      {"-----BEGIN CERTIFICATE-----", false},
      {"Send the morning digest to the team", false},
  };
  for (const auto& c : cases) EXPECT_EQ(looks_like_secret(c.text), c.secret) << c.text;
}

TEST(SecretText, NearMissesTakeLinearTime) {
  // Every alternative almost matches, over and over: a backtracking engine
  // would take far longer on this than on a plain text of the same size.
  const std::string unit = "xoxb-" + run('a', 8) + " ghp_" + run('b', 28) + " Bearer " + run('c', 18) + " " +
                           run('7', 12) + ":" + run('d', 28) + " abcd-efgh-ijkl-MNOP ";
  std::string near;
  while (near.size() < (1u << 20)) near += unit;
  const std::string plain(near.size(), 'x');
  auto time = [](const std::string& text) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(looks_like_secret(text));
    return std::chrono::steady_clock::now() - start;
  };
  time(plain);  // the first use compiles the pattern
  auto plain_time = time(plain);
  auto near_time = time(near);
  EXPECT_LT(near_time, plain_time * 50 + std::chrono::milliseconds(200));
}

}  // namespace
}  // namespace vantrel
