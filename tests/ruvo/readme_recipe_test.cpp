// The curl commands of README.md, read from the file itself and run in order
// against two real ruvonode processes: the README's first node (RPC 8545)
// receives, its second (RPC 8546) sends. Each answer is compared with the one
// the README shows under the command, and the README's figure for the largest
// payload of a post is tried on the second node.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ruvo/node_process.hpp"

namespace {

using Json = nlohmann::ordered_json;
using testsupport::NodeProcess;

const std::string kNode = RUVO_BINARY_DIR "/ruvonode";
const std::string kReadme = RUVO_SOURCE_DIR "/README.md";

// The README's first node: its fixed key, so that the second can name its enode.
const std::string kReceiverKey = "5bd07bad19e387828c30be454c69323df82ad5cb58b58554a6b7e65534d09b24";
const std::string kReceiverPub =
    "7a0e0f4d731f3e5542157ceebd723f0536d4ea9db7c5dfccb12a84f89ddd9ee773db06c738e1ecb4570ac747b610f083e86634a11036e9c732fa6a1aade7889a";

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One command of the README: `curl ... 127.0.0.1:PORT \` and `-d '<body>'` on
// the next line, then the answer it printed when one is shown.
struct Exchange {
  int line = 0;       // of the curl command in README.md, from 1
  uint16_t port = 0;  // as the README writes it
  std::string body;
  std::optional<std::string> answer;
};

// Every curl command in the README's code blocks. A command written in
// another form is a problem, not skipped: the README would then hold a
// command that nothing checks.
std::vector<Exchange> readmeExchanges(const std::string& text, std::vector<std::string>& problems) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  const std::regex command(R"(^    curl -s -H 'Content-Type: application/json' 127\.0\.0\.1:([0-9]+) \\$)");
  const std::regex data(R"(^      -d '(.*)'$)");
  std::vector<Exchange> out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind("    ", 0) != 0 || lines[i].find("curl ") == std::string::npos) continue;
    std::smatch c, d;
    if (!std::regex_match(lines[i], c, command) || i + 1 >= lines.size() || !std::regex_match(lines[i + 1], d, data)) {
      problems.push_back("README.md:" + std::to_string(i + 1) + ": a curl command not in the checked form");
      continue;
    }
    Exchange e;
    e.line = int(i + 1);
    e.port = uint16_t(std::stoul(c[1].str()));
    e.body = d[1].str();
    if (i + 2 < lines.size() && lines[i + 2].rfind("    {", 0) == 0) e.answer = lines[i + 2].substr(4);
    out.push_back(std::move(e));
  }
  return out;
}

// The two nodes of the README's "Running a node", on ports from the system.
struct TwoNodes {
  std::unique_ptr<NodeProcess> receiver, sender;
  uint16_t receiverRpc = 0, senderRpc = 0;

  TwoNodes() {
    receiver = std::make_unique<NodeProcess>(
        kNode,
        std::vector<std::string>{"--rpc", "--rpc-port=0", "--tcp-port=0", "--udp-port=0", "--nodekey=" + kReceiverKey});
    const uint16_t tcp = receiver->listenerPort(10000);
    receiverRpc = receiver->tcpListenerOn("127.0.0.1", 10000);
    if (tcp == 0 || receiverRpc == 0) return;
    sender = std::make_unique<NodeProcess>(
        kNode, std::vector<std::string>{"--rpc", "--rpc-port=0", "--tcp-port=0", "--udp-port=0",
                                        "--staticnodes=enode://" + kReceiverPub + "@127.0.0.1:" + std::to_string(tcp)});
    senderRpc = sender->tcpListenerOn("127.0.0.1", 10000);
  }
  bool up() const { return receiverRpc != 0 && senderRpc != 0; }
  std::string logs() const {
    return "\nreceiver:\n" + receiver->out() + receiver->err() +
           (sender ? "\nsender:\n" + sender->out() + sender->err() : std::string());
  }
  // Reads what the nodes logged meanwhile, for about `ms` milliseconds: a node
  // logs lines for every request, and one whose full pipe is not read stops.
  void drain(int ms) {
    for (NodeProcess* p : {receiver.get(), sender.get()})
      if (p != nullptr) p->readFor(ms / 2);
  }
  // The README's ports, 8545 and 8546, to the ones these nodes got.
  uint16_t rpcFor(uint16_t readmePort) const {
    return readmePort == 8545 ? receiverRpc : readmePort == 8546 ? senderRpc : 0;
  }
};

std::string kindOf(const Json& j) {
  if (j.is_null()) return "null";
  if (j.is_boolean()) return "boolean";
  if (j.is_number_float()) return "float";
  if (j.is_number()) return "integer";
  if (j.is_string()) return "string";
  if (j.is_array()) return "array";
  return "object";
}

bool isHex(const std::string& s, bool prefixed) {
  static const std::regex withPrefix("^0x([0-9a-f]{2})*$"), bare("^[0-9a-f]+$");
  return std::regex_match(s, prefixed ? withPrefix : bare);
}

// Members whose values change from run to run; only their JSON type is compared.
bool varies(const std::string& member) { return member == "timestamp" || member == "pow"; }

// Compares an answer with the one the README shows: the same members in the
// same order, the same JSON types, and the same values, except that a value
// cut with "…" needs only be hex of the same form, a long hex text (an id, a
// key, a hash: 64 digits or more) hex of the same length, and a member that
// varies only of the same type.
void compareAnswer(const Json& shown, const Json& real, const std::string& path, const std::string& member,
                   std::vector<std::string>& diffs) {
  if (kindOf(shown) != kindOf(real)) {
    diffs.push_back(path + ": " + kindOf(real) + " instead of " + kindOf(shown));
    return;
  }
  if (shown.is_object()) {
    std::vector<std::string> keysShown, keysReal;
    for (const auto& [k, v] : shown.items()) keysShown.push_back(k);
    for (const auto& [k, v] : real.items()) keysReal.push_back(k);
    if (keysShown != keysReal) {
      diffs.push_back(path + ": members " + real.dump() + " instead of those of " + shown.dump());
      return;
    }
    for (const auto& [k, v] : shown.items()) compareAnswer(v, real[k], path + "." + k, k, diffs);
  } else if (shown.is_array()) {
    if (shown.size() != real.size()) {
      diffs.push_back(path + ": " + std::to_string(real.size()) + " elements instead of " +
                      std::to_string(shown.size()));
      return;
    }
    for (size_t i = 0; i < shown.size(); ++i)
      compareAnswer(shown[i], real[i], path + "[" + std::to_string(i) + "]", member, diffs);
  } else if (shown.is_string()) {
    const std::string s = shown.get<std::string>(), r = real.get<std::string>();
    const bool prefixed = s.rfind("0x", 0) == 0;
    const size_t digits = s.size() - (prefixed ? 2 : 0);
    if (s.find("…") != std::string::npos) {
      if (!isHex(r, prefixed)) diffs.push_back(path + ": " + r + " is not hex of the form of " + s);
    } else if (digits >= 64 && isHex(s, prefixed)) {
      if (!isHex(r, prefixed) || r.size() != s.size())
        diffs.push_back(path + ": " + r + " is not hex of the length of " + s);
    } else if (r != s) {
      diffs.push_back(path + ": " + real.dump() + " instead of " + shown.dump());
    }
  } else if (!(shown.is_number() && varies(member)) && shown != real) {
    diffs.push_back(path + ": " + real.dump() + " instead of " + shown.dump());
  }
}

// Where the README writes an id in angle brackets, the answer of an earlier
// command goes: the key id that shh_generateSymKeyFromPassword gave on a
// port, and the filter id that shh_newMessageFilter gave.
std::optional<std::string> placeholderFor(const std::string& method, uint16_t readmePort) {
  if (method == "shh_generateSymKeyFromPassword") return "<key id from " + std::to_string(readmePort) + ">";
  if (method == "shh_newMessageFilter") return "<filter id>";
  return std::nullopt;
}

std::string fillPlaceholders(std::string body, const std::map<std::string, std::string>& ids,
                             std::vector<std::string>& unknown) {
  const std::regex slot("<[^<>\"]+>");
  std::string out;
  std::smatch m;
  while (std::regex_search(body, m, slot)) {
    const auto it = ids.find(m[0].str());
    if (it == ids.end()) unknown.push_back(m[0].str());
    out += m.prefix().str() + (it == ids.end() ? m[0].str() : it->second);
    body = m.suffix().str();
  }
  return out + body;
}

std::optional<Json> parse(const std::string& text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

TEST(ReadmeRecipeTest, EveryCommandWithAnAnswerAnswersAsShown) {
  std::vector<std::string> problems;
  const std::vector<Exchange> exchanges = readmeExchanges(readFile(kReadme), problems);
  EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
  TwoNodes nodes;
  ASSERT_TRUE(nodes.up()) << nodes.logs();

  std::map<std::string, std::string> ids;
  std::map<std::string, int> methodsRun;
  std::optional<Json> post, received;
  for (const Exchange& e : exchanges) {
    if (!e.answer) continue;
    const std::string where = "README.md:" + std::to_string(e.line);
    const uint16_t port = nodes.rpcFor(e.port);
    ASSERT_NE(port, 0) << where << ": port " << e.port << " is neither of the README's two nodes";
    std::vector<std::string> unknown;
    const std::string body = fillPlaceholders(e.body, ids, unknown);
    ASSERT_TRUE(unknown.empty()) << where << ": no earlier answer gives " << ::testing::PrintToString(unknown);
    const std::optional<Json> request = parse(body), shown = parse(*e.answer);
    ASSERT_TRUE(request && request->contains("method")) << where << ": the body is no JSON-RPC request: " << body;
    ASSERT_TRUE(shown) << where << ": the answer shown is no JSON: " << *e.answer;
    const std::string method = (*request)["method"].get<std::string>();

    // A poll shown with a message is repeated while it finds none yet: the
    // nodes may still be peering, and the relay runs every 300 ms.
    const bool waitsForMessage = method == "shh_getFilterMessages" && shown->contains("result") &&
                                 (*shown)["result"].is_array() && !(*shown)["result"].empty();
    std::optional<Json> real;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      const testsupport::HttpAnswer a = testsupport::httpPost(port, body, 10000);
      ASSERT_EQ(a.status, 200) << where << ": " << method << " answered " << a.body << nodes.logs();
      real = parse(a.body);
      ASSERT_TRUE(real) << where << ": " << a.body;
      const bool empty = real->contains("result") && (*real)["result"].is_array() && (*real)["result"].empty();
      nodes.drain(waitsForMessage && empty ? 100 : 20);
      if (!waitsForMessage || !empty || std::chrono::steady_clock::now() >= deadline) break;
    }

    std::vector<std::string> diffs;
    compareAnswer(*shown, *real, "answer", "", diffs);
    EXPECT_TRUE(diffs.empty()) << where << " (" << method << "): " << ::testing::PrintToString(diffs)
                               << "\nshown: " << shown->dump() << "\nreal:  " << real->dump();
    ++methodsRun[method + (method == "shh_generateSymKeyFromPassword" ? " on " + std::to_string(e.port) : "")];
    if (const auto slot = placeholderFor(method, e.port); slot && (*real)["result"].is_string())
      ids[*slot] = (*real)["result"].get<std::string>();
    if (method == "shh_post") post = (*request)["params"][0];
    if (waitsForMessage && !received && !(*real)["result"].empty()) received = (*real)["result"][0];
  }

  // The recipe: one key on both nodes, a filter, a post and a poll.
  for (const char* m : {"shh_generateSymKeyFromPassword on 8545", "shh_generateSymKeyFromPassword on 8546",
                        "shh_newMessageFilter", "shh_post", "shh_getFilterMessages"})
    EXPECT_GE(methodsRun[m], 1) << "the README's recipe lacks " << m;
  static const std::regex id("^[0-9a-f]{64}$");
  for (const auto& [slot, value] : ids) EXPECT_TRUE(std::regex_match(value, id)) << slot << " = " << value;
  ASSERT_TRUE(post && received) << "no post, or no message arrived within 30 s" << nodes.logs();
  EXPECT_EQ((*received)["payload"], (*post)["payload"]);
  EXPECT_EQ((*received)["topic"], (*post)["topic"]);
  EXPECT_EQ((*received)["ttl"], (*post)["ttl"]);
  EXPECT_TRUE(isHex((*received)["padding"].get<std::string>(), true)) << received->dump();
  EXPECT_TRUE(std::regex_match((*received)["hash"].get<std::string>(), std::regex("^0x[0-9a-f]{64}$")))
      << received->dump();
  EXPECT_TRUE(nodes.receiver->running() && nodes.sender->running()) << nodes.logs();
}

// The README's largest payload for the recipe's post passes, one byte more
// ends with HTTP 413.
TEST(ReadmeRecipeTest, TheLargestPayloadStatedPassesAndOneByteMoreIsRefused) {
  const std::string text = readFile(kReadme);
  std::smatch figure;
  const std::regex stated(R"(takes a\s+payload of up to ([0-9,]+) bytes)");
  ASSERT_TRUE(std::regex_search(text, figure, stated)) << "README.md states no largest payload";
  std::string digits = figure[1].str();
  digits.erase(std::remove(digits.begin(), digits.end(), ','), digits.end());
  const size_t largest = std::stoul(digits);

  std::vector<std::string> problems;
  std::optional<Exchange> postCommand;
  for (const Exchange& e : readmeExchanges(text, problems))
    if (e.body.find("\"method\":\"shh_post\"") != std::string::npos) postCommand = e;
  ASSERT_TRUE(postCommand) << "README.md shows no shh_post";
  TwoNodes nodes;
  ASSERT_TRUE(nodes.up()) << nodes.logs();
  const uint16_t port = nodes.rpcFor(postCommand->port);
  ASSERT_NE(port, 0);
  const std::optional<Json> key =
      parse(testsupport::rpcCall(port, "shh_generateSymKeyFromPassword", "[\"correct horse battery staple\"]", 10000));
  ASSERT_TRUE(key && (*key)["result"].is_string()) << nodes.logs();
  const std::map<std::string, std::string> ids = {
      {"<key id from " + std::to_string(postCommand->port) + ">", (*key)["result"].get<std::string>()}};
  std::vector<std::string> unknown;
  const std::string body = fillPlaceholders(postCommand->body, ids, unknown);
  ASSERT_TRUE(unknown.empty()) << ::testing::PrintToString(unknown);

  // Only the payload's digits change; the rest of the body is the README's.
  std::smatch shownPayload;
  ASSERT_TRUE(std::regex_search(body, shownPayload, std::regex("\"payload\":\"0x[0-9a-f]*\""))) << body;
  struct Case {
    size_t bytes;
    int status;
  };
  const Case cases[] = {{largest, 200}, {largest + 1, 413}};
  for (const Case& c : cases) {
    std::string hex;
    for (size_t i = 0; i < c.bytes; ++i) hex += "61";
    const std::string sized =
        shownPayload.prefix().str() + "\"payload\":\"0x" + hex + "\"" + shownPayload.suffix().str();
    const testsupport::HttpAnswer a = testsupport::httpPost(port, sized, 10000);
    EXPECT_EQ(a.status, c.status) << c.bytes << " bytes of payload, a body of " << sized.size() << " bytes";
    // A refused body is not read: the server then takes its bytes for the
    // next head, so what follows the 413 is not this request's answer.
    if (c.status == 200) {
      EXPECT_NE(a.body.find("\"result\":true"), std::string::npos) << a.body;
    }
  }
  EXPECT_TRUE(nodes.sender->running()) << nodes.logs();
}

}  // namespace
