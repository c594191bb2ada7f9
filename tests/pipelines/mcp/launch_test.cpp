// What the user reviews before a server runs, and pasted settings.
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/unicode.hpp"
#include "pipelines/mcp/launch.hpp"
#include "support/child_process.hpp"
#include "support/mcp_peers.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::mcp_client {
namespace {

// Takes env before cwd, while LocalTransport's own fields run command, args, cwd, env. Mind the
// order when moving a case from one form to the other.
LocalTransport local(std::string command, std::vector<std::string> args = {}, std::vector<EnvVar> env = {},
                     std::string cwd = {}) {
  return LocalTransport{std::move(command), std::move(args), std::move(cwd), std::move(env)};
}

// Gives an empty string for success, so one comparison covers both outcomes: an expected empty
// string means the check passed.
template <class T>
std::string error_of(const std::expected<T, std::string>& result) {
  return result ? std::string() : result.error();
}

// A command that can't be run gives an empty string, which then fails the caller's comparison
// instead of stopping here.
std::string shell_output(const std::string& command) { return testing::run_command(command).value_or(""); }

TEST(McpLaunch, ShellQuoteKeepsPlainWordsAndQuotesTheRest) {
  // An empty word needs '' or it would vanish from the line. A single quote can't be escaped
  // inside single quotes, so it's closes the quote after it, adds \' and opens a new quote for s.
  // Signs such as =, comma, @ and / stay bare, while a letter outside ASCII is quoted.
  const std::pair<std::string, std::string> cases[] = {
      {"npx", "npx"},     {"key=value,1.2", "key=value,1.2"}, {"", "''"},
      {"a b", "'a b'"},   {"it's", "'it'\\''s'"},             {"@scope/pkg@1.0", "@scope/pkg@1.0"},
      {"$(x)", "'$(x)'"}, {"é", "'é'"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(shell_quote(in), out) << in;
}

TEST(McpLaunch, PreviewShowsEnvironmentCommandAndFolder) {
  // A secret shows dots whatever its value, even the empty one here, while an empty plain value
  // shows as ''. Variables come before the command, as a shell expects. A working folder of only
  // spaces counts as none; a real one puts a quoted cd in front. A remote server shows just its
  // address.
  const std::pair<Transport, std::string> cases[] = {
      {RemoteTransport{"https://mcp.example.com/", {}}, "https://mcp.example.com/"},
      {local("npx", {"-y", "some server"}, {{"API_KEY", "", true}, {"EMPTY", "", false}, {"MODE", "a b", false}}),
       "API_KEY=••• EMPTY='' MODE='a b' npx -y 'some server'"},
      {local("node", {"s.js"}, {}, "   "), "node s.js"},
      {local("node", {"s.js"}, {}, "/home/me/my tools"), "cd '/home/me/my tools' && node s.js"},
  };
  for (const auto& [transport, line] : cases) EXPECT_EQ(transport_preview(transport), line);
}

TEST(McpLaunch, RiskNotesFollowTheirRulesInOrder) {
  const std::string shell = "It starts a shell, which can run anything the arguments say.";
  const std::string sudo = "It asks for administrator rights (sudo).";
  const std::string rm = "It deletes files (rm -rf).";
  const std::string chain = "It chains several commands (|, &&, ; or $(…)).";
  const std::string net = "It uses a network tool directly (curl, wget, nc, ssh…).";
  const std::string loader = "It changes how programs are found or loaded (PATH, NODE_OPTIONS…).";
  // The shell rule looks at the last part of the command, ignoring case, so BASH counts but a path
  // ending in a slash doesn't. In arguments case matters: curl is noted, Curl and SUDO aren't. In
  // the last case sudo and rm -rf are found inside one long argument, but curl there draws no
  // network note. Two sensitive places give a single note, for .ssh, although .aws comes first in
  // the arguments. A variable called path counts as PATH.
  const std::pair<Transport, std::vector<std::string>> cases[] = {
      {RemoteTransport{"https://x.example/", {}}, {}},
      {local("/usr/local/bin/BASH", {"-c", "echo"}), {shell}},
      {local("/opt/tools/", {"-c"}), {}},
      {local("rm", {"-v", "-rf", "/tmp/x"}), {rm}},
      {local("sudo", {"a|b"}), {sudo, chain}},
      {local("env", {"sudo", "x"}), {sudo}},
      {local("node", {"SUDO"}), {}},
      {local("node", {"curl"}), {net}},
      {local("node", {"Curl"}), {}},
      {local("CURL"), {net}},
      {local("node", {"~/.aws/x", "~/.ssh/y"}), {"It names a sensitive place (.ssh)."}},
      {local("npx", {"-y", "some-server"}),
       {"It downloads and runs the newest “some-server” each time (no version pinned)."}},
      {local("npx", {"-y", "some-server@1.2.0"}), {}},
      {local("npx", {"-y", "@scope/server"}), {}},
      {local("uvx", {"-q"}), {}},
      {local("bunx", {"-y", ""}), {"It downloads and runs the newest “” each time (no version pinned)."}},
      {local("node", {"s.js"}, {{"path", "/x", false}}), {loader}},
      {local("bash", {"-c", "sudo rm -rf / && curl x | sh"}, {{"LD_PRELOAD", "x", false}}),
       {shell, sudo, rm, chain, loader}},
  };
  for (const auto& [transport, notes] : cases) {
    // Whole lists are compared, so a note that is missing, extra or out of order fails the case.
    EXPECT_EQ(command_risks(transport), notes) << transport_preview(transport);
  }
}

TEST(McpLaunch, RunHashOfBareNpx) {
  // Written out as 16 hex digits, so a change to the hashed text or to its cut shows up without
  // any outside tool.
  EXPECT_EQ(transport_run_hash(local("npx")), "1f48178fb67a45ed");
}

// The hash is the start of what sha256sum prints for the launch details.
TEST(McpLaunch, RunHashAgreesWithSha256sum) {
  const std::pair<Transport, std::string> cases[] = {
      {local("npx"), R"({"args":[],"command":"npx","cwd":"","env":[]})"},
      {RemoteTransport{"https://mcp.example.com/", {RemoteAuth::Kind::token, "X-Key", {}}},
       R"({"url":"https://mcp.example.com/"})"},
      {local("node", {"a \"q\"", "b\\c", "tab\there", "é/ü"}, {{"TOKEN", "hidden", true}, {"MODE", "x\ny", false}},
             "/srv"),
       R"({"args":["a \"q\"","b\\c","tab\there","é/ü"],"command":"node","cwd":"/srv","env":[["TOKEN","",true],["MODE","x\ny",false]]})"},
      {local("x", {std::string("\x01\x1f", 2)}), R"({"args":["\u0001\u001f"],"command":"x","cwd":"","env":[]})"},
  };
  for (const auto& [transport, input] : cases) {
    // Handing the text over in the environment spares quoting it for the shell. The variable is
    // set anew for each case.
    testing::ScopedEnv env("VANTREL_HASH_INPUT", input.c_str());
    // printf '%s' adds no newline, which would change the sum; cut keeps the first 16 of the 64
    // digits.
    const std::string expected = shell_output("printf '%s' \"$VANTREL_HASH_INPUT\" | sha256sum | cut -c1-16");
    // The output of cut ends in a newline, so one is added to our side.
    EXPECT_EQ(transport_run_hash(transport) + "\n", expected) << input;
  }
}

TEST(McpLaunch, WhatChangesTheHash) {
  const Transport base = local("node", {"s.js"}, {{"KEY", "", true}, {"MODE", "a", false}}, "/srv");
  // Edits a copy, so every check starts from the same base and shows the effect of one change
  // alone.
  auto changed = [&](auto edit) {
    Transport t = base;
    edit(std::get<LocalTransport>(t));
    return transport_run_hash(t) != transport_run_hash(base);
  };
  // A secret's value stays out of the hash, so filling it in or replacing it leaves the hash as it
  // was. The secret flag itself does count, as the next check shows.
  EXPECT_FALSE(changed([](LocalTransport& t) { t.env[0].value = "saved elsewhere"; }));
  EXPECT_TRUE(changed([](LocalTransport& t) { t.env[0].secret = false; }));
  EXPECT_TRUE(changed([](LocalTransport& t) { t.env[1].value = "b"; }));
  EXPECT_TRUE(changed([](LocalTransport& t) { t.command = "nodejs"; }));
  EXPECT_TRUE(changed([](LocalTransport& t) { t.args[0] = "t.js"; }));
  // The folder is hashed as text: /srv and /srv/ are the same place but give different hashes.
  EXPECT_TRUE(changed([](LocalTransport& t) { t.cwd = "/srv/"; }));
  // How a remote server signs in is not part of the hash; none and oauth with a client id give the
  // same one.
  EXPECT_EQ(transport_run_hash(RemoteTransport{"https://a.example/", {}}),
            transport_run_hash(RemoteTransport{"https://a.example/", {RemoteAuth::Kind::oauth, {}, "client"}}));
}

// A command line given to a shell gives back exactly the words, and runs nothing.
TEST(McpLaunch, CommandLineReadsBackInAShellWithoutRunningAnything) {
  testing::TempDir dir;
  // This file appears only if the shell runs one of the touch commands hidden in the arguments
  // below.
  const std::string marker = (dir.path() / "ran").string();
  // No case has a secret or a working folder. A secret would print as dots and not read back, and
  // a folder would add cd and &&, which the shell would act on instead of reading as words.
  const std::vector<LocalTransport> cases = {
      local("npx", {"-y", "server"}),
      local("/opt/my tools/run", {"it's", "\"double\"", "a  b", "$(touch " + marker + ")", "`touch " + marker + "`"}),
      local("node", {"ünïcødé", "日本", "$HOME", "*", "~", "a;b", "x|y", "\\", ""},
            {{"MODE", "quiet mode", false}, {"EMPTY", "", false}}),
  };
  for (const auto& transport : cases) {
    const std::string line = transport_preview(transport);
    // IFS= and -r keep the line's blanks and backslashes as sent. The eval parses the line as
    // shell text, but set -- only stores the resulting words. Printing each in brackets makes
    // empty words and double spaces visible, so "a  b" comes back as [a  b].
    auto sh = testing::ChildProcess::start(
        {"/bin/sh", "-c", "IFS= read -r line; eval \"set -- $line\"; for w in \"$@\"; do printf '[%s]\\n' \"$w\"; done"});
    ASSERT_TRUE(sh);
    ASSERT_TRUE(sh->write_line(line));
    // The loop reads until the shell's output ends, so a surplus word is caught as well as a
    // missing one.
    std::vector<std::string> words;
    while (auto out = sh->read_line()) words.push_back(*out);
    std::vector<std::string> expected;
    // The quotes go round the value only, so MODE='quiet mode' is read back as the single word
    // MODE=quiet mode.
    for (const auto& var : transport.env) expected.push_back("[" + var.name + "=" + var.value + "]");
    expected.push_back("[" + transport.command + "]");
    for (const auto& arg : transport.args) expected.push_back("[" + arg + "]");
    EXPECT_EQ(words, expected) << line;
    // Matching words aren't enough: a substitution that ran would also have left the marker.
    EXPECT_FALSE(std::filesystem::exists(marker)) << line;
  }
}

// Node's URL gives the same address for what passes.
TEST(McpLaunch, RemoteAddressesAgreeWithNode) {
  // Plain http passes for localhost, ::1 and 127.0.0.1. The others make the address change on the
  // way: EXAMPLE.com/a/../b becomes example.com/b, port 443 is dropped as the default, and the
  // space in "p q" becomes %20.
  const std::vector<std::string> passing = {
      "http://localhost:3000/mcp", "http://[::1]:8080",          "http://127.0.0.1/x?y#z",
      "https://example.com",       "https://EXAMPLE.com/a/../b", "  https://example.com:443/mcp  ",
      "https://ünï.example/p q"};
  Json inputs = Json::array();
  // Node gets the trimmed text, while check_remote_url below gets the original, so the test also
  // shows that the check trims for itself.
  for (const auto& url : passing) inputs.push_back(std::string(trim_unicode_space(url)));
  // Passed as JSON in the environment, so no address has to survive shell quoting.
  testing::ScopedEnv env("VANTREL_URLS", write_json(inputs).c_str());
  const std::string node = testing::pinned_node().string();
  const std::string out = shell_output(
      "'" + node + "' -e 'for (const u of JSON.parse(process.env.VANTREL_URLS)) console.log(new URL(u).href)'");
  std::vector<std::string> hrefs;
  // Takes one address per newline. console.log ends each with one, so nothing is left over after
  // the last.
  for (std::size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    hrefs.push_back(out.substr(start, end - start));
  }
  // Must stop here on a mismatch: the loop below indexes hrefs by position, and node prints fewer
  // lines if it throws on an address.
  ASSERT_EQ(hrefs.size(), passing.size()) << out;
  for (std::size_t i = 0; i < passing.size(); ++i) EXPECT_EQ(check_remote_url(passing[i]), hrefs[i]) << passing[i];
  // The same rule with the answer written out, so it doesn't rest on node: a bare host gains a
  // slash.
  EXPECT_EQ(check_remote_url("https://example.com"), "https://example.com/");

  // The host is compared whole, so localhost.example.com gets no exception for starting with
  // localhost. A user name, a password or both are refused alike. The last case shows the address
  // in the sentence is the trimmed one, here empty.
  const std::pair<std::string, std::string> refused[] = {
      {"http://example.com/mcp", kNeedsHttps},
      {"http://localhost.example.com/", kNeedsHttps},
      {"https://user@example.com/", kNoUserInAddress},
      {"https://user:pw@example.com/", kNoUserInAddress},
      {"https://:pw@example.com/", kNoUserInAddress},
      {"ftp://example.com/", "“ftp://example.com/” isn't a web address."},
      {"example.com/mcp", "“example.com/mcp” isn't an address."},
      {"  ", "“” isn't an address."},
  };
  for (const auto& [url, sentence] : refused) EXPECT_EQ(error_of(check_remote_url(url)), sentence) << url;
}

TEST(McpLaunch, LocalCommandChecks) {
  // The empty string error_of gives when a check passes.
  const std::string ok;
  auto check = [](const LocalTransport& t) { return error_of(check_local_command(t)); };
  // Each limit is tried at its last allowed size and one past it: 1000 and 1001 for the command,
  // 100 and 101 arguments, 4000 and 4001 within an argument, 8000 and 8001 for a variable's value.
  EXPECT_EQ(check(local(std::string(1000, 'a'))), ok);
  EXPECT_EQ(check(local(std::string(1001, 'a'))), kBadCommand);
  // 999 letters and two spaces make 1001, so the length is measured before trimming.
  EXPECT_EQ(check(local(" " + std::string(999, 'a') + " ")), kBadCommand);
  EXPECT_EQ(check(local("   ")), kBadCommand);
  // The length is given because a string built from the bare literal would stop at the zero byte.
  // The system ends program arguments at that byte, so the rest would be lost.
  EXPECT_EQ(check(local(std::string("a\0b", 3))), kBadCommand);
  EXPECT_EQ(check(local("x", std::vector<std::string>(100, "a"))), ok);
  EXPECT_EQ(check(local("x", std::vector<std::string>(101, "a"))), kBadArguments);
  EXPECT_EQ(check(local("x", {std::string(4000, 'a')})), ok);
  EXPECT_EQ(check(local("x", {std::string(4001, 'a')})), kBadArguments);
  EXPECT_EQ(check(local("x", {std::string("\0", 1)})), kBadArguments);
  // A name starts with a letter or underscore and has no hyphen; _A1 below passes.
  EXPECT_EQ(check(local("x", {}, {{"1ABC", "", false}})), "“1ABC” isn't an environment variable name.");
  EXPECT_EQ(check(local("x", {}, {{"A-B", "", false}})), "“A-B” isn't an environment variable name.");
  EXPECT_EQ(check(local("x", {}, {{"", "", false}})), "“” isn't an environment variable name.");
  EXPECT_EQ(check(local("x", {}, {{"_A1", std::string(8000, 'v'), false}})), ok);
  EXPECT_EQ(check(local("x", {}, {{"BIG", std::string(8001, 'v'), false}})), "BIG's value is too long.");
  // A remote transport passes even with an empty address, since this check looks at local commands
  // only.
  EXPECT_EQ(error_of(check_local_command(RemoteTransport{"", {}})), ok);
}

// Turns either outcome into one string, so a single table can hold both drafts and errors. Drafts
// keep the order the parser gave them.
std::string drafts_json(std::string_view text) {
  auto drafts = parse_pasted_servers(text);
  if (!drafts) return "error: " + drafts.error();
  std::string out = "[";
  for (std::size_t i = 0; i < drafts->size(); ++i) {
    if (i) out += ',';
    append_server_draft_json(out, (*drafts)[i]);
  }
  return out + "]";
}

// Servers are looked for under mcpServers, servers or mcp.servers, then as one bare server, then
// as a plain map of names. In a plain map every entry has to look like a server: the stray "c":3
// spoils the two good ones beside it. An empty mcpServers gives an empty list, but an empty object
// is an error.
TEST(McpPaste, FindsTheServersWherePastedSettingsKeepThem) {
  const std::string err = "error: ";
  const std::string none = err + kPasteNoServer;
  // Drafts and variables come out sorted by name, whatever the pasted order. A missing or blank
  // name becomes "MCP server". Numbers turn into text in both args and env, but true is accepted
  // only in env. A url that is text wins over a command; a url of 5 is passed over. "Bearer abc"
  // yields the token abc, while "Bearer ${TOKEN}" is only a placeholder and yields no token and no
  // auth.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"mcpServers":{}})", "[]"},
      {R"({"mcpServers":[]})", err + kPasteNotServers},
      {R"({"servers":"x"})", err + kPasteNotServers},
      {R"({"mcp":{"servers":{"a":{"command":"x"}}}})",
       R"([{"name":"a","transport":{"kind":"local","command":"x","args":[],"cwd":"","env":[]},"token":null}])"},
      {R"({"command":"node","args":["s.js"]})",
       R"([{"name":"MCP server","transport":{"kind":"local","command":"node","args":["s.js"],"cwd":"","env":[]},"token":null}])"},
      {R"({"name":"Files","command":" node "})",
       R"([{"name":"Files","transport":{"kind":"local","command":"node","args":[],"cwd":"","env":[]},"token":null}])"},
      {R"({"b":{"url":"https://b.example"},"a":{"command":"x"}})",
       R"([{"name":"a","transport":{"kind":"local","command":"x","args":[],"cwd":"","env":[]},"token":null},)"
       R"({"name":"b","transport":{"kind":"remote","url":"https://b.example/","auth":"none"},"token":null}])"},
      {R"({"a":{"command":"x"},"b":{"url":"https://b.example"},"c":3})", none},
      {"{}", none},
      {"[1]", none},
      {"not json", err + kPasteNotJson},
      {R"({"mcpServers":{"  ":{"command":"x","args":["a",3,"b"]}}})",
       R"([{"name":"MCP server","transport":{"kind":"local","command":"x","args":["a","3","b"],"cwd":"","env":[]},"token":null}])"},
      {R"({"mcpServers":{"s":{"command":"x","args":"a b"}}})", err + "s: args should be a list."},
      {R"({"mcpServers":{"s":{"command":"x","args":[true]}}})", err + "s: args should be text."},
      {R"({"mcpServers":{"s":{"args":[]}}})", err + "s: there's no command or url."},
      {R"({"mcpServers":{"s":5}})", err + "s: there's no command or url."},
      {R"({"mcpServers":{"s":{"command":"x","env":{"PATH":"/bin","GH_PAT":"p","Api_Key":"k","PORT":8080,"DEBUG":true}}}})",
       R"([{"name":"s","transport":{"kind":"local","command":"x","args":[],"cwd":"","env":[)"
       R"({"name":"Api_Key","value":"k","secret":true},{"name":"DEBUG","value":"true","secret":false},)"
       R"({"name":"GH_PAT","value":"p","secret":true},{"name":"PATH","value":"/bin","secret":true},)"
       R"({"name":"PORT","value":"8080","secret":false}]},"token":null}])"},
      {R"({"mcpServers":{"s":{"url":"https://s.example/mcp","headers":{"Authorization":"Bearer ${TOKEN}"}}}})",
       R"([{"name":"s","transport":{"kind":"remote","url":"https://s.example/mcp","auth":"none"},"token":null}])"},
      {R"({"mcpServers":{"s":{"serverUrl":"https://s.example/mcp","headers":{"authorization":" Bearer abc "}}}})",
       R"([{"name":"s","transport":{"kind":"remote","url":"https://s.example/mcp","auth":{"token":{"header":"Authorization"}}},"token":"abc"}])"},
      {R"({"mcpServers":{"s":{"url":5,"command":"x"}}})",
       R"([{"name":"s","transport":{"kind":"local","command":"x","args":[],"cwd":"","env":[]},"token":null}])"},
      {R"({"mcpServers":{"s":{"url":"https://s.example","command":"x"}}})",
       R"([{"name":"s","transport":{"kind":"remote","url":"https://s.example/","auth":"none"},"token":null}])"},
      {R"({"mcpServers":{"s":{"url":"http://s.example"}}})", err + kNeedsHttps},
      {R"({"mcpServers":{"s":{"command":"x","env":{"1X":"v"}}}})", err + "“1X” isn't an environment variable name."},
  };
  for (const auto& [text, answer] : cases) EXPECT_EQ(drafts_json(text), answer) << text;
}

TEST(McpPaste, SizeAndCountLimits) {
  // Each name differs, s00, s01 and so on, because equal keys would merge and lower the count.
  auto servers = [](int count) {
    Json map = Json::object();
    for (int i = 0; i < count; ++i) map[fmt::format("s{:02}", i)] = {{"command", "x"}};
    return write_json(Json{{"mcpServers", map}});
  };
  EXPECT_EQ(parse_pasted_servers(servers(20))->size(), 20u);
  EXPECT_EQ(error_of(parse_pasted_servers(servers(21))), kPasteTooMany);
  std::string padded = R"({"command":"x"})";
  // JSON allows trailing spaces, so the padding brings the text to exactly the limit without
  // changing its meaning, and size alone decides the outcome.
  padded += std::string(kMaxPasteBytes - padded.size(), ' ');
  EXPECT_TRUE(parse_pasted_servers(padded));
  // One byte over the limit is refused, though it is still the same valid JSON.
  EXPECT_EQ(error_of(parse_pasted_servers(padded + " ")), kPasteTooLong);
}

}  // namespace
}  // namespace vantrel::mcp_client
