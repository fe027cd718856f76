// The log texts of the crypto and keys layers' types.
#include "ciphra/hash.hpp"
#include "eth/keys/libsecp256k1.hpp"
#include "eth/p2p/ecies.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

template <class T>
std::string logText(const T& v) {
  // Starts from an empty string because appendValueText adds to what is there.
  std::string s;
  scrivel::appendValueText(s, v);
  return s;
}

TEST(CryptoLogText, DigestAndStatuses) {
  ciphra::MDigest d;
  d.data[0] = 1;
  d.data[31] = 255;
  // Thirty zeros stand between the two set bytes, so a dropped or reordered element would show.
  std::string bytes = "1";
  for (int i = 1; i < 31; ++i) bytes += ", 0";
  EXPECT_EQ(logText(d), "(data: [" + bytes + ", 255])");
  EXPECT_EQ(logText(eth::keys::EthKeysStatus::Error), "Error");
  // A value outside the enum still prints its number, with a marker.
  EXPECT_EQ(logText(static_cast<eth::keys::EthKeysStatus>(2)), "2 (invalid data!)");
  EXPECT_EQ(logText(eth::p2p::EciesStatus::IncorrectTag), "IncorrectTag");
  EXPECT_EQ(logText(static_cast<eth::p2p::EciesStatus>(200)), "200 (invalid data!)");
}

}  // namespace
