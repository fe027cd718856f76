// Public RLP vectors, and random nested trees against a reference encoder.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <variant>

#include "eth/rlp.hpp"
#include "toolbin/byteutils.hpp"

namespace {

using eth::rlp::Rlp;
using eth::rlp::RlpWriter;
using toolbin::Bytes;
using toolbin::toHex;

// Gives the parsed vector file. The stream check is an EXPECT because gtest's fatal ASSERT macros
// work only in functions that return void; a file that cannot be opened is named in the failure.
nlohmann::json loadVectors(const char* name) {
  std::ifstream in(std::string(RUVO_SOURCE_DIR) + "/tests/eth/rlp/data/" + name);
  EXPECT_TRUE(in.good()) << name;
  return nlohmann::json::parse(in);
}

// "in" strings hold bytes as Latin-1 text; the JSON parser gives UTF-8.
Bytes latin1(const std::string& utf8) {
  Bytes out;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<uint8_t>(utf8[i]);
    if (c < 0x80) {
      out.push_back(c);
    } else {
      // Code points U+0080 to U+00FF take two UTF-8 bytes, led by C2 or C3: the lead's low two
      // bits become the top bits of the result. C3 BF gives 0xC0 | 0x3F = 0xFF. Input must hold no
      // code point above U+00FF.
      out.push_back(static_cast<uint8_t>((c & 0x03) << 6 | (static_cast<uint8_t>(utf8[i + 1]) & 0x3F)));
      ++i;
    }
  }
  return out;
}

// Big-endian bytes of a decimal number, without leading zeros.
Bytes decimalToBytes(const std::string& dec) {
  Bytes be;  // little-endian while building
  for (char ch : dec) {
    // Each digit enters as the carry of a multiply by ten over the bytes so far. For "256", the
    // first two digits leave {25}; then 25 * 10 + 6 = 256 stores 0 and carries 1, giving {0, 1},
    // reversed to 01 00.
    unsigned carry = static_cast<unsigned>(ch - '0');
    for (auto& b : be) {
      const unsigned v = b * 10u + carry;
      b = static_cast<uint8_t>(v);
      carry = v >> 8;
    }
    // The carry is at most 9 here (255 * 10 + 9 = 2559, shifted by 8), so a digit adds at most one
    // byte. "0" adds none and yields an empty result, which is how RLP writes zero.
    while (carry) {
      be.push_back(static_cast<uint8_t>(carry));
      carry >>= 8;
    }
  }
  return Bytes(be.rbegin(), be.rend());
}

void appendJson(RlpWriter& w, const nlohmann::json& v) {
  if (v.is_array()) {
    // The writer needs the item count before the items, so the array's size goes first and the
    // recursion then supplies exactly that many.
    w.startList(static_cast<int64_t>(v.size()));
    for (const auto& e : v) appendJson(w, e);
  } else if (v.is_number_unsigned() || v.is_number_integer()) {
    w.append(v.get<uint64_t>());
  } else {
    const std::string s = v.get<std::string>();
    // A leading '#' marks a decimal number carried as text, which may exceed 64 bits.
    // expectDecodesAs applies the same test, so the two must change together.
    if (!s.empty() && s[0] == '#') {
      w.appendBlob(decimalToBytes(s.substr(1)));
    } else {
      w.appendBlob(latin1(s));
    }
  }
}

void expectDecodesAs(Rlp r, const nlohmann::json& v, const std::string& ctx) {
  if (v.is_array()) {
    ASSERT_TRUE(r.isList()) << ctx;
    // A failed ASSERT returns from this call only. Checking the length first keeps the loop below
    // from asking for elements the list does not have.
    ASSERT_EQ(r.listLen(), static_cast<int64_t>(v.size())) << ctx;
    for (std::size_t i = 0; i < v.size(); ++i) expectDecodesAs(r.listElem(static_cast<int64_t>(i)), v[i], ctx);
  } else if (v.is_number()) {
    EXPECT_EQ(r.toInt<uint64_t>(), v.get<uint64_t>()) << ctx;
  } else {
    const std::string s = v.get<std::string>();
    const Bytes want = !s.empty() && s[0] == '#' ? decimalToBytes(s.substr(1)) : latin1(s);
    EXPECT_EQ(r.toBytes().toSeq(), want) << ctx;
  }
}

// Strict walk: every item is measured, list items stay inside their list,
// and the top item ends exactly at the end of the input.
void walk(Rlp r, int depth) {
  // Bounds the recursion on hostile nesting: the top item is depth 0, so depth 65 is the first
  // refused.
  if (depth > 64) throw eth::rlp::MalformedRlpError("too deep");
  const int64_t end = r.currentElemEnd();
  if (r.isList()) {
    // Stepping is done on a copy, so the caller's position stays put.
    Rlp it = r;
    it.enterList();
    while (it.position < end) {
      const int64_t itemEnd = it.currentElemEnd();
      // In c2 82 01 02 the list ends at offset 3 but the blob inside it ends at 4, so it is
      // refused.
      if (itemEnd > end) throw eth::rlp::MalformedRlpError("item runs past its list");
      walk(it, depth + 1);
      it.position = itemEnd;
    }
  } else {
    (void)r.toBytes();
  }
}

TEST(RlpVectors, ValidCasesEncodeToTheirBytesAndDecodeBack) {
  const auto vectors = loadVectors("rlp-valid.json");
  // A minimum count keeps an empty or cut-down file from passing with nothing checked.
  ASSERT_GE(vectors.size(), 28u);
  for (const auto& [name, c] : vectors.items()) {
    RlpWriter w;
    appendJson(w, c["in"]);
    const std::string want = c["out"].get<std::string>().substr(2);
    EXPECT_EQ(toHex(w.finish()), want) << name;
    const Rlp r = eth::rlp::rlpFromBytes(toolbin::toImmutableRange(toolbin::hexToSeqByte(want)));
    EXPECT_NO_THROW(walk(r, 0)) << name;
    // walk looks only inside the top item; this comparison finds bytes left over after it.
    EXPECT_EQ(r.currentElemEnd(), r.bytes.len()) << name;
    expectDecodesAs(r, c["in"], name);
  }
}

TEST(RlpVectors, InvalidCasesAreRefusedWithAnRlpError) {
  const auto vectors = loadVectors("rlp-invalid.json");
  ASSERT_GE(vectors.size(), 17u);
  for (const auto& [name, c] : vectors.items()) {
    const Rlp r = eth::rlp::rlpFromBytes(toolbin::toImmutableRange(toolbin::hexToSeqByte(c["out"].get<std::string>())));
    EXPECT_THROW(walk(r, 0), eth::rlp::RlpError) << name;
  }
}

// ---- random trees -----------------------------------------------------------

struct Node {
  // Selects the field that counts: items when true, blob when false.
  bool isList = false;
  Bytes blob;
  std::vector<Node> items;
};

Bytes refLength(std::size_t len, uint8_t shortBase, uint8_t longBase) {
  // Up to 55 the length fits in the prefix. Beyond that the prefix counts the length bytes: 256
  // becomes 01 00, so a blob starts b9 01 00.
  if (len <= 55) return {static_cast<uint8_t>(shortBase + len)};
  Bytes be;
  for (std::size_t v = len; v; v >>= 8) be.insert(be.begin(), static_cast<uint8_t>(v));
  be.insert(be.begin(), static_cast<uint8_t>(longBase + be.size()));
  return be;
}

Bytes refEncode(const Node& n) {
  if (!n.isList) {
    // A lone byte below 0x80 is its own encoding, while 0x80 itself becomes 81 80.
    if (n.blob.size() == 1 && n.blob[0] < 0x80) return n.blob;
    Bytes out = refLength(n.blob.size(), 0x80, 0xB7);
    out.insert(out.end(), n.blob.begin(), n.blob.end());
    return out;
  }
  // The payload is built first because the list's prefix depends on its encoded size, not on its
  // item count.
  Bytes payload;
  for (const Node& i : n.items) {
    const Bytes e = refEncode(i);
    payload.insert(payload.end(), e.begin(), e.end());
  }
  Bytes out = refLength(payload.size(), 0xC0, 0xF7);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Node randomNode(std::mt19937& rng, int depth) {
  Node n;
  // Lists stop at depth 4, which bounds the tree.
  if (depth < 4 && rng() % 3 == 0) {
    n.isList = true;
    const std::size_t count = rng() % 4 == 0 ? 20 + rng() % 40 : rng() % 5;
    for (std::size_t i = 0; i < count; ++i) n.items.push_back(randomNode(rng, depth + 1));
    return n;
  }
  // Lengths sit on both sides of the 55/56 and 255/256 changes of prefix form; the repeated 1
  // makes single bytes more frequent.
  static const std::size_t lengths[] = {0, 1, 1, 1, 2, 55, 56, 57, 255, 256, 1000};
  n.blob.resize(lengths[rng() % std::size(lengths)]);
  for (auto& b : n.blob) b = static_cast<uint8_t>(rng() % 4 == 0 ? rng() % 0x80 : rng());
  return n;
}

void writeNode(RlpWriter& w, const Node& n) {
  if (!n.isList) return w.appendBlob(n.blob);
  w.startList(static_cast<int64_t>(n.items.size()));
  for (const Node& i : n.items) writeNode(w, i);
}

void expectNode(const Rlp& r, const Node& n) {
  if (!n.isList) {
    ASSERT_TRUE(r.isBlob());
    ASSERT_EQ(r.toBytes().toSeq(), n.blob);
    return;
  }
  ASSERT_TRUE(r.isList());
  ASSERT_EQ(r.listLen(), static_cast<int64_t>(n.items.size()));
  Rlp it = r;
  it.safeEnterList();
  for (const Node& i : n.items) {
    expectNode(it, i);
    // expectNode takes the cursor by const reference and leaves it in place, so the step to the
    // next item happens here.
    it.skipElem();
  }
  ASSERT_EQ(it.position, r.currentElemEnd());
}

TEST(RlpRandomTrees, WriterMatchesReferenceAndReaderRestoresTheTree) {
  // A fixed seed gives the same trees on each run, so the index printed on failure finds the tree
  // again.
  std::mt19937 rng(42);
  for (int i = 0; i < 120; ++i) {
    const Node tree = randomNode(rng, 0);
    RlpWriter w;
    writeNode(w, tree);
    const Bytes bytes = w.finish();
    ASSERT_EQ(toHex(bytes), toHex(refEncode(tree))) << i;
    const Rlp r = eth::rlp::rlpFromBytes(toolbin::toImmutableRange(Bytes(bytes)));
    expectNode(r, tree);
    EXPECT_NO_THROW(walk(r, 0));
  }
}

}  // namespace
