// ruvonode-config-check: loads the node's command line exactly as ruvonode
// does (help, completion, errors and exit statuses included) and prints the
// resulting configuration, one field per line. The private key given by
// --nodekey is never shown: the line `nodeId` holds the node id, its public
// key, as the 128 hex digits of the node's enode URL.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "ruvo/config.hpp"
#include "scrivel/value_text.hpp"

namespace {

void appendQuotedList(std::string& out, const std::vector<std::string>& list) {
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (unsigned char ch : list[i]) {
      if (ch == '"' || ch == '\\') {
        out += '\\';
        out += char(ch);
      } else if (ch < 0x20 || ch == 0x7F) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02X", ch);
        out += buf;
      } else {
        out += char(ch);
      }
    }
    out += '"';
  }
  out += ']';
}

std::string describe(const ruvo::RuvoNodeConf& c) {
  std::string out;
  auto line = [&](const char* key, std::string_view value) { out.append(key).append(": ").append(value).append("\n"); };
  auto yesNo = [](bool b) { return b ? "true" : "false"; };
  line("logLevel", scrivel::name(c.logLevel));
  line("tcpPort", std::to_string(c.tcpPort));
  line("udpPort", std::to_string(c.udpPort));
  line("portsShift", std::to_string(c.portsShift));
  line("discovery", yesNo(c.discovery));
  line("noListen", yesNo(c.noListen));
  line("fleet", ruvo::name(c.fleet));
  std::string list;
  appendQuotedList(list, c.bootnodes);
  line("bootnodes", list);
  list.clear();
  appendQuotedList(list, c.staticnodes);
  line("staticnodes", list);
  line("whisper", yesNo(c.whisper));
  line("whisperBridge", yesNo(c.whisperBridge));
  line("nodeId", eth::keys::toString(c.nodekey.pubkey));
  line("bootnodeOnly", yesNo(c.bootnodeOnly));
  line("rpc", yesNo(c.rpc));
  line("rpcAddress", horlo::toString(c.rpcAddress));
  line("rpcPort", std::to_string(c.rpcPort));
  line("ruvoMode", eth::p2p::name(c.ruvoMode));
  line("ruvoPow", scrivel::floatText(c.ruvoPow));
  return out;
}

// What other local users see of our arguments, after the loader ran.
std::string visibleArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  std::string out = "cmdline: ";
  appendQuotedList(out, args);
  return out + "\n";
}

}  // namespace

int main(int argc, char** argv) {
  ruvo::RuvoNodeConf conf;
  optkit::load(argc, argv, optkit::LoadOptions{}, ruvo::ruvoNodeConfTables(), conf);
  const std::string text = describe(conf) + visibleArguments();
  std::fwrite(text.data(), 1, text.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
