// Stand-ins with the shapes of the wire records (envelope, hello, status,
// disconnect, ping), shared by the RLP tests and the rlp_reader fuzz target.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "toolbin/bytes.hpp"

namespace rlp_records {

using toolbin::ByteArray;
using toolbin::Bytes;

using Topic = ByteArray<4>;

enum class Mode : uint8_t { None = 0, Chan = 1, San = 2 };
// The values are not contiguous: 2 to 15 fit the underlying type but have no enumerator here.
enum class Reason : uint8_t { Requested = 0, Tcp = 1, Subprotocol = 16 };

struct Envelope {
  uint32_t expiry = 0;
  uint32_t ttl = 0;
  Topic topic{};
  Bytes data;
  uint64_t nonce = 0;
  // Generic code reaches the members through this tuple, in this order. A member added to the
  // struct but not listed here stays invisible to such code.
  static constexpr auto fields =
      std::tuple{&Envelope::expiry, &Envelope::ttl, &Envelope::topic, &Envelope::data, &Envelope::nonce};
  static constexpr std::string_view rlpTypeName = "Envelope";
  bool operator==(const Envelope&) const = default;
};

struct Capability {
  std::string name;
  int64_t version = 0;
  static constexpr auto fields = std::tuple{&Capability::name, &Capability::version};
  static constexpr std::string_view rlpTypeName = "Capability";
  // Hello's defaulted comparison needs this one, because it compares the capabilities vector
  // element by element.
  bool operator==(const Capability&) const = default;
};

struct Hello {
  uint64_t version = 0;
  std::string clientId;
  std::vector<Capability> capabilities;
  uint64_t listenPort = 0;
  ByteArray<64> nodeId{};
  static constexpr auto fields = std::tuple{&Hello::version, &Hello::clientId, &Hello::capabilities,
                                            &Hello::listenPort, &Hello::nodeId};
  // This text differs from the struct's name, so anything matching on the type name must expect
  // "helloObj".
  static constexpr std::string_view rlpTypeName = "helloObj";
  bool operator==(const Hello&) const = default;
};

// A record with no fields; Ping therefore has exactly one field, which is itself empty.
struct EmptyList {
  static constexpr auto fields = std::tuple{};
};
struct Ping {
  EmptyList emptyList;
  static constexpr auto fields = std::tuple{&Ping::emptyList};
};
// Wraps the reason in a record of its own, so Disconnect holds a nested one-field record instead
// of a bare number.
struct ReasonList {
  Reason value = Reason::Requested;
  static constexpr auto fields = std::tuple{&ReasonList::value};
};
struct Disconnect {
  ReasonList reason;
  static constexpr auto fields = std::tuple{&Disconnect::reason};
};
// Mixes integers, bytes, a bool, an enum and a vector of fixed-size arrays in one record. It
// defines no equality, so comparisons go field by field.
struct Status {
  uint64_t protocolVersion = 0;
  uint64_t powConverted = 0;
  Bytes bloom;
  bool isLightNode = false;
  Mode mode = Mode::None;
  std::vector<Topic> topics;
  static constexpr auto fields = std::tuple{&Status::protocolVersion, &Status::powConverted, &Status::bloom,
                                            &Status::isLightNode, &Status::mode, &Status::topics};
};
}  // namespace rlp_records
