// The node's command line, seen from outside: the configuration-check
// program is run in a session of its own (no terminal) and its stdout,
// stderr and exit status are compared byte for byte.
#include "ruvo/config.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "ruvo/run_program.hpp"

namespace ruvo {
namespace {

using testsupport::RunResult;

// RUVO_BINARY_DIR has to be a string literal or something else std::string accepts, supplied by
// the build. The program's name is written out again in kHint and in the "does not accept
// arguments" rows, so a rename has to touch those too.
const std::string kExe = std::string(RUVO_BINARY_DIR) + "/ruvonode-config-check";
// Closes both kinds of error text below. The colour codes are expected although the program runs
// without a terminal, so colouring must not depend on one.
const std::string kHint = "Try \x1b[36mruvonode-config-check --help\x1b[0m for more information.\n";

RunResult run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  return testsupport::runProgram(kExe, args, env);
}

// The value printed for one field, or "<missing>".
std::string field(const std::string& out, const std::string& name) {
  // The ": " belongs to the match, which keeps names that begin alike apart: "rpc" finds "rpc:
  // false" but not "rpcPort: 8545". The first matching line wins.
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(name + ": ")) return line.substr(name.size() + 2);
  }
  // A visible marker rather than an empty text, so that a field that is not printed cannot pass
  // for one printed with an empty value.
  return "<missing>";
}

// For a value that an option's field refuses. The name is that of the record's field, "tcpPort",
// not the option's spelling "tcp-port".
std::string setterError(const std::string& fieldName, const std::string& message) {
  return "Error while processing the '\x1b[34m" + fieldName + "\x1b[0m' parameter:\n" + message + "\x1b[0m\n" + kHint;
}
// For a command line that is wrong in itself, such as an unknown or repeated option or a stray
// argument; no field is named, so the message comes first.
std::string loaderError(const std::string& message) { return message + "\x1b[0m\n" + kHint; }

// A golden help text, stored with ESC written as ^[ for readability.
std::string golden(const std::string& name) {
  // A file that cannot be opened gives an empty text rather than an error, which is why the help
  // test checks the text before relying on it.
  std::ifstream in(std::string(RUVO_SOURCE_DIR) + "/tests/ruvo/data/" + name, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Two characters become one, so the search goes on at the next position. In "^[[34m" only the
  // first bracket is consumed: the result is ESC followed by "[34m". A help text that really
  // contained "^[" could not be stored this way.
  for (size_t at = text.find("^["); at != std::string::npos; at = text.find("^[", at + 1)) text.replace(at, 2, "\x1b");
  return text;
}

// 64 hex digits, that is 32 bytes, holding the number 1: the smallest secret key the curve allows.
const std::string kKey1 = std::string(63, '0') + "1";
// The public key of the secret key 1 is the curve's generator.
const std::string kPub1 =
    "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
    "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8";

// The node's identity is random without a key, so its digits are checked for form, cut out and
// replaced by a marker; the rest of the output can then be compared as a whole, including the
// order of the fields.
TEST(NodeConfig, NoOptionsGiveTheDefaults) {
  const RunResult r = run({});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::string out = r.out;
  const std::string label = "nodeId: ";
  const size_t key = out.find(label);
  // Must stop the test here: npos plus the label's length would wrap round to a small valid index,
  // and the lines below would cut out the wrong text.
  ASSERT_NE(key, std::string::npos);
  const size_t at = key + label.size();
  const std::string pub = out.substr(at, out.find('\n', key) - at);
  // Two coordinates of 32 bytes each, in hex: 2 * 32 * 2 = 128 digits, with no prefix byte for the
  // point's format.
  EXPECT_EQ(pub.size(), 128u);
  EXPECT_EQ(pub.find_first_not_of("0123456789abcdef"), std::string::npos);
  out.replace(at, pub.size(), "<random>");
  EXPECT_EQ(out,
            "logLevel: INFO\ntcpPort: 30303\nudpPort: 30303\nportsShift: 0\ndiscovery: true\nnoListen: false\n"
            "fleet: none\nbootnodes: []\nstaticnodes: []\nwhisper: false\nwhisperBridge: false\nnodeId: <random>\n"
            "bootnodeOnly: false\nrpc: false\nrpcAddress: 127.0.0.1\nrpcPort: 8545\nruvoMode: RuvoSan\n"
            "ruvoPow: 0.002\ncmdline: []\n");
  // A fresh identity on every start.
  EXPECT_NE(field(run({}).out, "nodeId"), pub);
}

// Each row is one run of the program and looks at one printed field only; the defaults of the
// others are covered by the test above.
TEST(NodeConfig, ValuesAreParsedPerType) {
  struct Case {
    std::vector<std::string> args;
    std::string field;
    std::string value;
  };
  // Underscores and letter case do not count in option names, numbers and enum values, so "+8_0"
  // is 80 and "De_Bug" is DEBUG. The first ":" or "=" ends the name, hence "--rpc-address:::1"
  // carries "::1". An empty value after "=" is taken from the next word, as in "--tcp-port="
  // "30304". In the mapped IPv6 address 127.0 turns into 7f00 and 0.1 into 1.
  const Case cases[] = {
      {{"--tcp-port=30304"}, "tcpPort", "30304"},
      {{"--tcp-port:30304"}, "tcpPort", "30304"},
      {{"--tcp-port=", "30304"}, "tcpPort", "30304"},
      {{"--tcp-port:+8_0"}, "tcpPort", "80"},
      {{"--tcp-port:65535"}, "tcpPort", "65535"},
      {{"--TCP-PORT:1"}, "tcpPort", "1"},
      {{"--tcp-po_rt:1"}, "tcpPort", "1"},
      {{"--udp-port:7"}, "udpPort", "7"},
      {{"--ports-shift:10", "--rpc-port:8545"}, "portsShift", "10"},
      {{"--rpc"}, "rpc", "true"},
      {{"--rpc:No"}, "rpc", "false"},
      {{"--rpc=OFF"}, "rpc", "false"},
      {{"--rpc:_0_"}, "rpc", "false"},
      {{"--discovery:off"}, "discovery", "false"},
      {{"--no-listen"}, "noListen", "true"},
      {{"--whisper:yes"}, "whisper", "true"},
      {{"--whisper-bridge:1"}, "whisperBridge", "true"},
      {{"--bootnode-only:on"}, "bootnodeOnly", "true"},
      {{"--log-level:debug"}, "logLevel", "DEBUG"},
      {{"--log-level:De_Bug"}, "logLevel", "DEBUG"},
      {{"--log-level:NONE"}, "logLevel", "NONE"},
      {{"--ruvo-mode:ruvo_chan"}, "ruvoMode", "RuvoChan"},
      {{"--ruvo-mode:none"}, "ruvoMode", "None"},
      {{"--fleet:STAGING"}, "fleet", "staging"},
      {{"--fleet:beta"}, "fleet", "beta"},
      {{"--ruvo-pow:1e-3"}, "ruvoPow", "0.001"},
      {{"--ruvo-pow:-2"}, "ruvoPow", "-2.0"},
      {{"--rpc-address:0.0.0.0"}, "rpcAddress", "0.0.0.0"},
      {{"--rpc-address:::1"}, "rpcAddress", "::1"},
      {{"--rpc-address:fe80::1:2"}, "rpcAddress", "fe80::1:2"},
      {{"--rpc-address:::ffff:127.0.0.1"}, "rpcAddress", "::ffff:7f00:1"},
      // Lists take every occurrence, split at commas, empty pieces dropped.
      {{"--bootnodes:A", "--bootnodes:B"}, "bootnodes", "[\"A\", \"B\"]"},
      {{"--bootnodes:A,B"}, "bootnodes", "[\"A\", \"B\"]"},
      {{"--bootnodes:A", "--bootnodes:A"}, "bootnodes", "[\"A\", \"A\"]"},
      {{"--bootnodes:", "--bootnodes:,A,,"}, "bootnodes", "[\"A\"]"},
      {{"--staticnodes:X,Y", "--staticnodes=Z"}, "staticnodes", "[\"X\", \"Y\", \"Z\"]"},
      // The node key: hex with or without 0x, separators ignored, extra digits cut.
      {{"--nodekey:" + kKey1}, "nodeId", kPub1},
      {{"--nodekey:0x" + kKey1}, "nodeId", kPub1},
      {{"--nodekey:0X" + kKey1 + "ff"}, "nodeId", kPub1},
      {{"--nodekey:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:01"},
       "nodeId",
       kPub1},
      {{"--nodekey:" + std::string(31 * 3, ' ').replace(0, 93, "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                                                              "00 00 00 00 00 00 00 00 00 00 00 00 00 ") +
        "01"},
       "nodeId",
       kPub1},
  };
  for (const Case& c : cases) {
    const RunResult r = run(c.args);
    // Brackets round each word make empty words and trailing blanks visible in a failure message.
    std::string shown;
    for (const std::string& a : c.args) shown += " [" + a + "]";
    // EXPECT rather than ASSERT, so that one failing row does not hide the rows after it.
    EXPECT_EQ(r.status, 0) << shown << "\n" << r.err;
    EXPECT_EQ(r.err, "") << shown;
    EXPECT_EQ(field(r.out, c.field), c.value) << shown;
  }
}

TEST(NodeConfig, ErrorsEndWithStatusOneAndAHint) {
  // Begins with the closing quote because the refused text goes in front of it: "'maybe" +
  // boolMsg.
  const std::string boolMsg = "' is not a valid boolean value. Supported values are on/off, yes/no, true/false or 1/0";
  // One message serves two cases: a number too large or negative for its field, and a sum of port
  // and shift beyond 65535.
  const std::string range = "Parsed integer outside of valid range";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The shift rows work on sums: 65535 + 1 = 65536, the default 30303 + 40000 = 70303, and 65000 +
  // 600 = 65600, where the other two ports are set to 1 so that only the RPC port is out of range.
  // Among the node keys, 62 and 63 digits are too few, "g" is no hex digit, and 64 zeros or 64 "f"
  // lie outside the curve's range of 1 to its order minus 1. "--tcp-port" "30304" fails because
  // without "=" the next word is not taken as the value.
  const Case cases[] = {
      {{"--tcp-port:65536"}, setterError("tcpPort", range)},
      {{"--tcp-port:70000"}, setterError("tcpPort", range)},
      {{"--rpc-port:99999999999999999999999"}, setterError("rpcPort", range)},
      {{"--tcp-port:-1"}, setterError("tcpPort", range)},
      {{"--tcp-port:0x10"}, setterError("tcpPort", "invalid unsigned integer: 0x10")},
      {{"--tcp-port:"}, setterError("tcpPort", "invalid unsigned integer: ")},
      {{"--tcp-port", "30304"}, setterError("tcpPort", "invalid unsigned integer: ")},
      // A shifted port that leaves the port range is refused instead of wrapping.
      {{"--tcp-port:65535", "--ports-shift:1"}, setterError("portsShift", range)},
      {{"--ports-shift:40000"}, setterError("portsShift", range)},
      {{"--rpc", "--rpc-port:65000", "--ports-shift:600", "--tcp-port:1", "--udp-port:1"},
       setterError("portsShift", range)},
      {{"--rpc:maybe"}, setterError("rpc", "'maybe" + boolMsg)},
      {{"--log-level:verbose"}, setterError("logLevel", "invalid enum value: verbose")},
      {{"--ruvo-mode:ruvo-chan"}, setterError("ruvoMode", "invalid enum value: ruvo-chan")},
      {{"--fleet:"}, setterError("fleet", "invalid enum value: ")},
      {{"--ruvo-pow:2x"}, setterError("ruvoPow", "invalid float: 2x")},
      {{"--ruvo-pow:nan"}, setterError("ruvoPow", "invalid float: nan")},
      {{"--ruvo-pow:-inf"}, setterError("ruvoPow", "invalid float: -inf")},
      {{"--ruvo-pow:1e999"}, setterError("ruvoPow", "invalid float: 1e999")},
      {{"--rpc-address:localhost"}, setterError("rpcAddress", "Invalid IP address")},
      {{"--rpc-address:"}, setterError("rpcAddress", "Invalid IP address")},
      {{"--rpc-address:1.2.3"}, setterError("rpcAddress", "Invalid IP address")},
      {{"--rpc-address:127.0.0.1 "}, setterError("rpcAddress", "Invalid IP address")},
      {{"--nodekey:abc"}, setterError("nodekey", "Invalid private key")},
      {{"--nodekey:" + std::string(62, '1')}, setterError("nodekey", "Invalid private key")},
      {{"--nodekey:" + std::string(63, '1')}, setterError("nodekey", "Invalid private key")},
      {{"--nodekey:" + std::string(63, '1') + "g"}, setterError("nodekey", "Invalid private key")},
      {{"--nodekey:" + std::string(64, '0')}, setterError("nodekey", "Invalid private key")},
      {{"--nodekey:" + std::string(64, 'f')}, setterError("nodekey", "Invalid private key")},
      {{"--nodekey:"}, setterError("nodekey", "Invalid private key")},
      {{"--rpc", "true"}, loaderError("ruvonode-config-check does not accept arguments")},
      {{"help"}, loaderError("ruvonode-config-check does not accept arguments")},
      {{""}, loaderError("ruvonode-config-check does not accept arguments")},
      {{"--tcp-port:1", "--tcp-port:2"}, loaderError("The options 'tcp-port' should not be specified more than once")},
      {{"--tcp-port:1", "--TCP-PORT:2"}, loaderError("The options 'TCP-PORT' should not be specified more than once")},
      {{"--rpc", "--rpc"}, loaderError("The options 'rpc' should not be specified more than once")},
      {{"--foo=1"}, loaderError("Unrecognized option 'foo'")},
      {{"--tcp_port:1"}, loaderError("Unrecognized option 'tcp_port'")},
      {{"--"}, loaderError("Unrecognized option ''")},
      {{"-x"}, loaderError("Unrecognized option 'x'")},
      {{"-"}, loaderError("Unrecognized option ''")},
      {{"--version"}, loaderError("Unrecognized option 'version'")},
      // The first problem ends the run: a later --help is never reached.
      {{"--foo", "--help"}, loaderError("Unrecognized option 'foo'")},
      {{"--tcp-port:x", "--foo"}, setterError("tcpPort", "invalid unsigned integer: x")},
  };
  for (const Case& c : cases) {
    const RunResult r = run(c.args);
    std::string shown;
    for (const std::string& a : c.args) shown += " [" + a + "]";
    EXPECT_EQ(r.status, 1) << shown;
    // Nothing may reach stdout even when options before the bad one were good, so a caller never
    // sees half a configuration.
    EXPECT_EQ(r.out, "") << shown;
    EXPECT_EQ(r.err, c.err) << shown;
  }
}

TEST(NodeConfig, NodeKeyIsScrubbedFromTheVisibleCommandLine) {
  // The mask for a bare key of 64 digits.
  const std::string x64(64, 'x');
  struct Case {
    std::vector<std::string> args;
    std::string cmdline;
  };
  // The mask is as long as the value it covers, so the words keep their lengths: "0x" and 64
  // digits give 66 "x". The option's name, its separator and the blanks around it stay readable.
  const Case cases[] = {
      {{"--nodekey:" + kKey1, "--rpc"}, "[\"--nodekey:" + x64 + "\", \"--rpc\"]"},
      {{"--nodekey=", kKey1}, "[\"--nodekey=\", \"" + x64 + "\"]"},
      {{"--rpc", "--nodekey : 0x" + kKey1}, "[\"--rpc\", \"--nodekey : " + std::string(66, 'x') + "\"]"},
  };
  for (const Case& c : cases) {
    const RunResult r = run(c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    // Shows that the key still took effect: masking must not destroy the digits before the
    // identity is derived from them.
    EXPECT_EQ(field(r.out, "nodeId"), kPub1);
    EXPECT_EQ(field(r.out, "cmdline"), c.cmdline);
    // Searches the whole output, not just the cmdline field, so the key may not turn up under
    // another name either.
    EXPECT_EQ(r.out.find(kKey1), std::string::npos);
  }
  // A refused key is neither echoed nor left behind.
  const RunResult bad = run({"--nodekey:" + std::string(63, '7')});
  // Three digits are enough to catch a partial echo, since the expected error text holds no "777"
  // of its own.
  EXPECT_EQ(bad.err.find("777"), std::string::npos);
}

TEST(NodeConfig, HelpAtEachWidth) {
  const std::string at80 = golden("help-80.txt");
  // Without this stop, a missing file would leave an empty text to compare every help output with.
  ASSERT_FALSE(at80.empty());
  // Spot checks of the layout that the golden text must hold.
  EXPECT_NE(at80.find(" \x1b[34m\x1b[1m--log-level" + std::string(9, ' ') + "\x1b[0m  Sets the log level.\x1b[0m\n"),
            std::string::npos);
  EXPECT_NE(at80.find("Enable the Whisper protocol and bridge with Ruvo\n" + std::string(27, ' ') + "protocol.\x1b[0m"),
            std::string::npos);
  // One run of the program: its words, its environment, and the complete stdout expected from it.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string out;
  };
  const std::string at60 = golden("help-60.txt");
  // 80 columns is the fallback when COLUMNS is unset, empty, zero, negative, not a number or too
  // large. Leading digits suffice, so "60x" means 60. Help ends the parsing at once: a bad option
  // after it goes unnoticed, and a value given to it is ignored.
  const Case cases[] = {
      {{"--help"}, {}, at80},
      {{"--HELP"}, {}, at80},
      {{"--he_lp=anything"}, {}, at80},
      {{"--help", "--foo"}, {}, at80},
      {{"--tcp-port:1", "--help"}, {}, at80},
      {{"--help"}, {"COLUMNS=0"}, at80},
      {{"--help"}, {"COLUMNS=-5"}, at80},
      {{"--help"}, {"COLUMNS=abc"}, at80},
      {{"--help"}, {"COLUMNS="}, at80},
      {{"--help"}, {"COLUMNS=99999999999999999999"}, at80},
      {{"--help"}, {"COLUMNS=60"}, at60},
      {{"--help"}, {"COLUMNS=60x"}, at60},
  };
  for (const Case& c : cases) {
    const RunResult r = run(c.args, c.env);
    std::string shown;
    for (const std::string& a : c.args) shown += " [" + a + "]";
    for (const std::string& e : c.env) shown += " " + e;
    EXPECT_EQ(r.status, 0) << shown;
    EXPECT_EQ(r.err, "") << shown;
    EXPECT_EQ(r.out, c.out) << shown;
  }

  // 63 columns still give two columns (53 - 17 = 36 > 35), 62 do not.
  const std::string wideLine = " \x1b[34m\x1b[1m--log-level" + std::string(9, ' ') + "\x1b[0m  Sets the log level.";
  // Differs from wideLine only after the colour reset: the description moves to a line of its own,
  // indented by one blank, instead of following after two.
  const std::string ownLine = " \x1b[34m\x1b[1m--log-level" + std::string(9, ' ') + "\x1b[0m\n Sets the log level.";
  EXPECT_NE(run({"--help"}, {"COLUMNS=63"}).out.find(wideLine), std::string::npos);
  EXPECT_NE(run({"--help"}, {"COLUMNS=62"}).out.find(ownLine), std::string::npos);
  // Wide enough for every description on one line.
  EXPECT_NE(run({"--help"}, {"COLUMNS=120abc"}).out.find("bridge with Ruvo protocol.\x1b[0m\n"), std::string::npos);
  // Degenerate widths still end.
  const RunResult one = run({"--help"}, {"COLUMNS=1"});
  EXPECT_EQ(one.status, 0);
  // With no room for a word, the text is broken after each letter: "Sets" comes out as four lines,
  // each with its one-blank indent.
  EXPECT_NE(one.out.find("\n S\n e\n t\n s\n"), std::string::npos);
}

// Bash hands a completion command the typed line in COMP_LINE and the cursor's position in
// COMP_POINT. With a usable pair the program prints the candidates, one per line, and ends with
// status 0.
TEST(NodeConfig, CompletionLines) {
  // In the order of the option table. Options that need a value end in "=", while the boolean ones
  // stand bare because they may be given without one. "--help" is not offered.
  const std::string all =
      "--log-level=\n--tcp-port=\n--udp-port=\n--ports-shift=\n--discovery\n--no-listen\n--fleet=\n--bootnodes=\n"
      "--staticnodes=\n--whisper\n--whisper-bridge\n--nodekey=\n--bootnode-only\n--rpc\n--rpc-address=\n"
      "--rpc-port=\n--ruvo-mode=\n--ruvo-pow=\n";
  struct Case {
    std::string line;
    std::optional<std::string> point;  // nullopt: the end of the line
    std::string out;
  };
  // The positions count characters from 0. In "ruvonode --fleet s --rpc" the "s" is character 17:
  // a cursor at 18 stands behind it and completes "s" to staging, one at 17 stands before it and
  // completes an empty word, which lists all fleets. What follows the cursor plays no part.
  const Case cases[] = {
      {"ruvonode --tc", {}, "--tcp-port=\n"},
      {"ruvonode --w", {}, "--whisper\n--whisper-bridge\n"},
      {"ruvonode --WHISPER_", {}, "--whisper\n--whisper-bridge\n"},
      {"ruvonode ", {}, all},
      {"ruvonode -", {}, all},
      {"ruvonode --", {}, all},
      {"   ", {}, all},
      {"ruvonode #", {}, all},
      {"ruvonode --log-level ", {}, "NONE\nTRACE\nDEBUG\nINFO\nNOTICE\nWARN\nERROR\nFATAL\n"},
      {"ruvonode --log-level=de", {}, "DEBUG\n"},
      // Only "=" joins an option to its value here; after ":" the options are listed.
      {"ruvonode --log-level:n", {}, all},
      {"ruvonode --log-level=", {}, ""},
      {"ruvonode --fleet s", {}, "staging\n"},
      {"ruvonode --fleet:", {}, ""},
      {"ruvonode --ruvo-mode ruvo", {}, "RuvoChan\nRuvoSan\n"},
      {"ruvonode --tcp-port ", {}, ""},
      {"ruvonode --bootnodes 'en", {}, ""},
      {"ruvonode --nope x", {}, ""},
      {"ruvonode -x", {}, ""},
      {"ruvonode --rpc --log-level=DE", {}, "DEBUG\n"},
      // The cursor decides which word is completed.
      {"ruvonode --tc", std::nullopt, "--tcp-port=\n"},
      {"ruvonode --fleet s --rpc", "18", "staging\n"},
      {"ruvonode --tc --rpc", "13", "--tcp-port=\n"},
      {"ruvonode --fleet s --rpc", "17", "none\nbeta\nstaging\n"},
      {"ruvonode --tc", "0", all},
  };
  for (const Case& c : cases) {
    std::vector<std::string> env{"COMP_LINE=" + c.line,
                                 "COMP_POINT=" + (c.point ? *c.point : std::to_string(c.line.size()))};
    // "--foo" would be refused as an unknown option, so status 0 with an empty stderr proves that
    // the real arguments are not parsed during completion.
    const RunResult r = run({"--foo"}, env);
    EXPECT_EQ(r.status, 0) << "[" << c.line << "]";
    EXPECT_EQ(r.err, "") << "[" << c.line << "]";
    EXPECT_EQ(r.out, c.out) << "[" << c.line << "]";
  }
  // Without COMP_POINT only the first character is lexed.
  EXPECT_EQ(run({}, {"COMP_LINE=ruvonode --tc"}).out, all);
}

// A request that cannot be used is no error: the program carries on as if it had not been asked,
// which shows in the port taken from its real arguments.
TEST(NodeConfig, UnusableCompletionRequestsParseTheCommandLine) {
  // The line has 13 characters, so 13 is the last valid cursor and 14 is just past it. Unlike
  // COLUMNS, the position must be a number throughout: "1x" is refused.
  for (const std::string point : {"14", "-1", "", "abc", "1x"}) {
    const RunResult r = run({"--tcp-port:1"}, {"COMP_LINE=ruvonode --tc", "COMP_POINT=" + point});
    EXPECT_EQ(r.status, 0) << point;
    EXPECT_EQ(field(r.out, "tcpPort"), "1") << point;
  }
  // An empty line does not count as a request, even though position 0 lies within it.
  const RunResult empty = run({"--tcp-port:2"}, {"COMP_LINE=", "COMP_POINT=0"});
  EXPECT_EQ(field(empty.out, "tcpPort"), "2");
}

TEST(NodeConfig, AFailedWriteEndsWithStatusOne) {
  // Covers both kinds of output, the help text and the printed configuration. Writes to /dev/full
  // fail with "no space left on device", and that must show in the exit status. The vector type is
  // spelled out because a braced list in a range-for needs elements of one type.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"}, std::vector<std::string>{}}) {
    EXPECT_EQ(testsupport::runProgram(kExe, args, {}, "/dev/full").status, 1);
  }
}

TEST(NodeConfig, WithoutQuitOnFailureErrorsThrowAndKeepEarlierFields) {
  optkit::LoadEnv env;
  env.appInvocation = "node";
  optkit::LoadOptions options;
  // Makes the loader throw to its caller instead of ending the run, which lets this test work
  // inside its own process.
  options.quitOnFailure = false;
  RuvoNodeConf conf;
  // A good option followed by one problem of each kind: a bad value, an unknown option, a stray
  // argument.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--tcp-port:7", "--udp-port:x"},
                                               std::vector<std::string>{"--tcp-port:7", "--nope"},
                                               std::vector<std::string>{"--tcp-port:7", "arg"}}) {
    try {
      optkit::tryLoad(args, options, ruvoNodeConfTables(), conf, env);
      // Reached only if nothing was thrown; the catch block alone would let a silent success pass.
      ADD_FAILURE() << "no error for " << args[1];
    } catch (const optkit::ConfigurationError& e) {
      // The exception carries no text of its own, so a caller cannot learn the reason from what().
      EXPECT_STREQ(e.what(), "");
    }
    EXPECT_EQ(conf.tcpPort, 7);
    EXPECT_EQ(conf.udpPort, 0);  // defaults are not applied after an error
  }
  // Help still ends the run, with its text and status 0.
  const optkit::LoadOutcome help = optkit::tryLoad({"--help"}, options, ruvoNodeConfTables(), conf, env);
  EXPECT_EQ(help.exitStatus, 0);
  // The name in the usage line comes from appInvocation, not from the running program's path.
  EXPECT_NE(help.out.find("\x1b[36mnode\x1b[0m [OPTIONS]..."), std::string::npos);
}

TEST(NodeConfig, ARepeatedNodeKeyIsScrubbedToo) {
  optkit::LoadEnv env;
  env.appInvocation = "node";
  std::vector<std::pair<size_t, size_t>> scrubbed;  // word, length
  // The middle argument is left unnamed because only the word and the length are compared here.
  env.scrubSecret = [&](size_t word, size_t, size_t length) { scrubbed.emplace_back(word, length); };
  optkit::LoadOptions options;
  options.quitOnFailure = false;
  RuvoNodeConf conf;
  // The second key is refused as a repetition, not as a bad value, so its masking cannot depend on
  // the key having been accepted.
  EXPECT_THROW(optkit::tryLoad({"--nodekey:" + kKey1, "--nodekey:" + kKey1}, options, ruvoNodeConfTables(), conf, env),
               optkit::ConfigurationError);
  // Both words are reported, in order, and the length covers the 64 digits alone, without
  // "--nodekey:".
  EXPECT_EQ(scrubbed, (std::vector<std::pair<size_t, size_t>>{{0, 64}, {1, 64}}));
}

TEST(NodeConfig, VersionIsAnOptionOnlyWhenThereIsOne) {
  optkit::LoadEnv env;
  env.appInvocation = "node";
  optkit::LoadOptions options;
  // This is what makes the option exist; the configuration-check program answers "--version" with
  // "Unrecognized option".
  options.version = "1.2.3";
  RuvoNodeConf conf;
  const optkit::LoadOutcome out = optkit::tryLoad({"--VER_SION"}, options, ruvoNodeConfTables(), conf, env);
  EXPECT_EQ(out.exitStatus, 0);
  // The colour reset comes after the line break, so the text does not end in a newline.
  EXPECT_EQ(out.out, "1.2.3\n\x1b[0m");
  EXPECT_EQ(out.err, "");
}

TEST(NodeConfig, AddressTextsWithANulAreRefused) {
  EXPECT_EQ(parseIpAddress("127.0.0.1").family, IpAddress::Family::IPv4);
  // The length is given by hand, 9 + 1 + 4 = 14, because a view built from the bare literal would
  // end at the NUL and be a valid address. A parser that passes the text to a C function has to
  // reject the NUL itself.
  EXPECT_THROW(parseIpAddress(std::string_view("127.0.0.1\0junk", 14)), optkit::ConfigurationError);
}

TEST(NodeConfig, TablesMatchTheRecord) {
  const auto& t = ruvoNodeConfTables();
  // Stops the test before opts[1] is read from a table of the wrong size. Adding an option means
  // raising both counts, and the completion list and help texts with them.
  ASSERT_EQ(t.opts.size(), 18u);
  ASSERT_EQ(t.fields.size(), 18u);
  // Compares addresses: the lookup has to return the entry inside the table, not a copy. Letter
  // case is ignored, but an underscore does not stand for a hyphen, as the next check shows.
  EXPECT_EQ(optkit::findOpt(t.opts, "TCP-PORT"), &t.opts[1]);
  EXPECT_EQ(optkit::findOpt(t.opts, "tcp_port"), nullptr);
  EXPECT_EQ(optkit::findOpt(t.opts, ""), nullptr);
  // A command with options and nothing else: there is no subcommand to select or find, and no
  // positional argument, for which -1 is the answer.
  optkit::CmdInfo root;
  root.opts = t.opts;
  EXPECT_EQ(optkit::getSubCmdDiscriminator(root), nullptr);
  EXPECT_EQ(optkit::findSubCmd(root, "anything"), nullptr);
  EXPECT_EQ(optkit::getNextArgIdx(root, -1), -1);
}

}  // namespace
}  // namespace ruvo
