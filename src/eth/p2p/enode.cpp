/*
 * Parses enode URLs into a key and address, and writes them back as text. splitUri cuts the text
 * into parts without judging them; initENode then checks the parts in a fixed order, and the first
 * failure decides the status. The throwing overload runs the same parse and hands its status to
 * raiseENodeError. toString produces the URL form, and the log functions reuse it or write a
 * record.
 */
#include "eth/p2p/enode.hpp"

#include <algorithm>
#include <cctype>

#include "scrivel/value_text.hpp"
#include "toolbin/byteutils.hpp"

namespace eth::p2p {

namespace {

// The parts of a URI that an enode text can carry.
struct UriParts {
  // These are views into the text given to splitUri and are valid only while it lives. A missing
  // part and an empty one look the same.
  std::string_view scheme, username, password, hostname, port, path, query, fragment;
};

UriParts splitUri(std::string_view s) {
  UriParts u;
  auto colon = s.find(':');
  // Without a colon there is no scheme, so initENode answers InvalidScheme.
  if (colon == std::string_view::npos) {
    u.path = s;
    return u;
  }
  u.scheme = s.substr(0, colon);
  s.remove_prefix(colon + 1);
  if (s.starts_with("//")) {
    s.remove_prefix(2);
    auto end = s.find_first_of("/?#");
    std::string_view authority = s.substr(0, end);
    s = end == std::string_view::npos ? std::string_view{} : s.substr(end);
    // The last "@" separates user from host, so an earlier one stays in the user part and fails
    // the hex digit or password check.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view user = authority.substr(0, at);
      authority.remove_prefix(at + 1);
      auto sep = user.find(':');
      u.username = user.substr(0, sep);
      if (sep != std::string_view::npos) u.password = user.substr(sep + 1);
    }
    // Brackets keep the colons of an IPv6 address apart from the port's: "[::1]:30303" gives
    // hostname "::1" and port "30303". With no closing bracket, everything is hostname and the
    // port stays empty, which parsePort refuses.
    if (authority.starts_with('[')) {
      auto close = authority.find(']');
      if (close == std::string_view::npos) {
        u.hostname = authority.substr(1);
        authority = {};
      } else {
        u.hostname = authority.substr(1, close - 1);
        authority.remove_prefix(close + 1);
      }
      if (authority.starts_with(':')) u.port = authority.substr(1);
      else if (!authority.empty()) u.path = authority;  // junk after "]": refused as a path
    } else {
      // The first colon splits host from port, so an IPv6 address without brackets does not get
      // through: "fe80::1" becomes host "fe80" and port ":1".
      auto sep = authority.find(':');
      u.hostname = authority.substr(0, sep);
      if (sep != std::string_view::npos) u.port = authority.substr(sep + 1);
    }
  }
  // The fragment is cut off before the query is looked for, so a "?" after "#" belongs to the
  // fragment.
  auto hash = s.find('#');
  if (hash != std::string_view::npos) {
    u.fragment = s.substr(hash + 1);
    if (u.fragment.empty()) u.fragment = s.substr(hash, 1);  // a bare "#" still counts
    s = s.substr(0, hash);
  }
  auto q = s.find('?');
  if (q != std::string_view::npos) {
    u.query = s.substr(q + 1);
    s = s.substr(0, q);
  }
  // A path already set from junk after "]" is kept, so that the junk is not lost and still causes
  // a refusal.
  if (u.path.empty()) u.path = s;
  return u;
}

std::string lower(std::string_view s) {
  std::string r(s);
  // The cast to unsigned char is required: std::tolower is undefined for negative values, which a
  // plain char above 127 can have.
  for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

// A port number 1..65535 in plain decimal digits.
bool parsePort(std::string_view s, uint16_t& port) {
  // Five digits at most keep v at or below 99999, far from overflow. Leading zeros pass, so
  // "00080" is port 80, while "65536" fails the range test below.
  if (s.empty() || s.size() > 5) return false;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v < 1 || v > 65535) return false;
  port = static_cast<uint16_t>(v);
  return true;
}

bool isHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

const char* name(ENodeStatus s) noexcept {
  switch (s) {
    case ENodeStatus::Success: return "Success";
    case ENodeStatus::InvalidNodeId: return "InvalidNodeId";
    case ENodeStatus::InvalidScheme: return "InvalidScheme";
    case ENodeStatus::InvalidIpAddress: return "InvalidIpAddress";
    case ENodeStatus::InvalidPort: return "InvalidPort";
    case ENodeStatus::InvalidDiscoveryPort: return "InvalidDiscoveryPort";
    case ENodeStatus::InvalidUri: return "InvalidUri";
    case ENodeStatus::IncompleteNode: return "IncompleteNode";
  }
  return "";
}

// All checks on the text alone run before node is written, so these failures leave it as it was.
// Later failures zero the key but leave the address alone.
ENodeStatus initENode(std::string_view e, ENode& node) {
  if (e.empty()) return ENodeStatus::InvalidUri;
  UriParts u = splitUri(e);
  if (u.scheme.empty() || lower(u.scheme) != "enode") return ENodeStatus::InvalidScheme;
  if (u.username.size() != 128 || !std::all_of(u.username.begin(), u.username.end(), isHexDigit))
    return ENodeStatus::InvalidNodeId;
  if (!u.password.empty() || !u.path.empty() || !u.fragment.empty()) return ENodeStatus::InvalidUri;
  if (u.hostname.empty()) return ENodeStatus::InvalidIpAddress;
  uint16_t tcpPort = 0;
  if (!parsePort(u.port, tcpPort)) return ENodeStatus::InvalidPort;
  // Discovery uses the TCP port unless the query names another one.
  uint16_t udpPort = tcpPort;
  if (!u.query.empty()) {
    // The key name is matched in any letter case, and everything after its 9 characters must be
    // digits, so "discport=30301&a=1" is refused.
    if (!lower(u.query.substr(0, 9)).starts_with("discport=")) return ENodeStatus::InvalidDiscoveryPort;
    if (!parsePort(u.query.substr(9), udpPort)) return ENodeStatus::InvalidDiscoveryPort;
  }

  // Cleared first so that a key from an earlier use of node cannot survive a failed parse.
  node.pubkey = {};
  toolbin::Bytes raw = toolbin::hexToSeqByte(u.username);  // 128 checked hex digits: cannot fail
  if (keys::recoverPublicKey(raw, node.pubkey) != keys::EthKeysStatus::Success) {
    node.pubkey = {};
    return ENodeStatus::InvalidNodeId;
  }
  horlo::IpAddress ip;
  try {
    ip = horlo::parseIpAddress(std::string(u.hostname));
  } catch (const toolbin::CatchableError&) {
    node.pubkey = {};
    return ENodeStatus::InvalidIpAddress;
  }
  // The address is filled in only now, when nothing can fail any more.
  node.address.ip = ip;
  node.address.tcpPort = tcpPort;
  node.address.udpPort = udpPort;
  return ENodeStatus::Success;
}

ENode initENode(std::string_view uri) {
  ENode node{};
  // Returns only on Success, so a partly filled node never reaches the caller.
  raiseENodeError(initENode(uri, node));
  return node;
}

ENode initENode(const keys::PublicKey& pubkey, const Address& address) { return ENode{pubkey, address}; }

// Looks at the key alone; the address, even with zero ports, has no say.
bool isCorrect(const ENode& n) noexcept {
  return std::any_of(n.pubkey.data.begin(), n.pubkey.data.end(), [](uint8_t b) { return b != 0; });
}

void raiseENodeError(ENodeStatus status) {
  switch (status) {
    case ENodeStatus::Success: return;
    case ENodeStatus::InvalidNodeId: throw ENodeException("Incorrect node id");
    case ENodeStatus::InvalidScheme: throw ENodeException("Incorrect scheme");
    case ENodeStatus::InvalidIpAddress: throw ENodeException("Incorrect IP address");
    case ENodeStatus::InvalidPort: throw ENodeException("Incorrect port number");
    case ENodeStatus::InvalidDiscoveryPort: throw ENodeException("Incorrect discovery port number");
    case ENodeStatus::InvalidUri: throw ENodeException("Incorrect URI");
    case ENodeStatus::IncompleteNode: throw ENodeException("Incomplete enode");
  }
  // Reached only by a value outside the enum; it still throws, so that Success is the one status
  // that returns.
  throw ENodeException("Incorrect URI");
}

std::string toString(const ENode& n) {
  if (!isCorrect(n)) raiseENodeError(ENodeStatus::IncompleteNode);
  std::string s = "enode://";
  s += keys::toString(n.pubkey);
  s += '@';
  // IPv6 is bracketed so that splitUri can tell the address from the port.
  if (n.address.ip.family == horlo::IpAddress::Family::IPv6) {
    s += '[';
    s += horlo::toString(n.address.ip);
    s += ']';
  } else {
    s += horlo::toString(n.address.ip);
  }
  if (n.address.tcpPort != 0) {
    s += ':';
    s += std::to_string(n.address.tcpPort);
  }
  // Left out when equal, since initENode takes the TCP port as default. TCP 30303 with UDP 30301
  // ends in ":30303?discport=30301".
  if (n.address.udpPort != n.address.tcpPort) {
    s += "?discport=";
    s += std::to_string(n.address.udpPort);
  }
  return s;
}

// Gives the log record with ip and both ports, not a piece of an enode URL.
std::string toString(const Address& a) {
  std::string s;
  formatLogValue(s, a);
  return s;
}

void formatLogValue(std::string& out, const ENode& n) { out += toString(n); }

void formatLogValue(std::string& out, const Address& a) {
  std::string ip = horlo::toString(a.ip);
  scrivel::appendRecord(out, scrivel::field("ip", ip), scrivel::field("udpPort", a.udpPort),
                        scrivel::field("tcpPort", a.tcpPort));
}

void formatLogValue(std::string& out, ENodeStatus s) {
  scrivel::appendEnumText(out, name(s), static_cast<int64_t>(s));
}

}  // namespace eth::p2p
