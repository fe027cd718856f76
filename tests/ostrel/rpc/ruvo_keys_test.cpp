/*
 * Tests the key store twice, first through its plain functions and then through the RPC methods
 * over an HTTP connection. In the second half the server and the client share one event loop and
 * one thread, so a blocking client call also runs the server's handler. The fixture keeps a
 * reference to the store behind the router, which lets a test look into the tables after a call. A
 * bad parameter or an unknown identifier comes back as a JSON-RPC error with status 200, while a
 * private key the curve refuses gives status 503 and an empty body.
 */
#include "ostrel/rpc/ruvo_keys.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "ciphra/sysrand.hpp"
#include "json_rpc/servers/httpserver.hpp"
#include "rpc_client.hpp"
#include "support/loop_fixture.hpp"

namespace {

using namespace ostrel;
using ostrel::testing::RpcAnswer;
using ostrel::testing::RpcClient;

std::string hexOf(const SymKey& key) { return toJson(key).get<std::string>(); }

// No random part goes into the derivation, so fixed outputs can be compared; a change of salt,
// hash or iteration count would give other keys for the same passwords.
TEST(PasswordKey, Pbkdf2Vectors) {
  // PBKDF2-HMAC-SHA256, empty salt, 65356 iterations, 32 bytes.
  EXPECT_EQ(hexOf(passwordKey("")), "0xf32e0368cb2c5928ba7c0aeadc153434a2a1422f049a24dfccebb90444cfb38b");
  EXPECT_EQ(hexOf(passwordKey("test")), "0xad9ab208764d51e5e9a1d97e76a66d5cc2281ab1956498a76d8bb85700dbf751");
  EXPECT_EQ(hexOf(passwordKey("password")), "0x9e0390c53d40ff917543edc754304361d1f38bf7f55d8c11aa96b17738c1ea52");
}

TEST(KeyStore, TablesAreIndependentAndExact) {
  const WhisperKeysRef keys = newRuvoKeys();
  const Identifier pair = newKeyPair(*keys);
  const Identifier sym = newSymKey(*keys);
  EXPECT_TRUE(hasKeyPair(*keys, pair));
  EXPECT_FALSE(hasSymKey(*keys, pair));
  EXPECT_TRUE(hasSymKey(*keys, sym));
  EXPECT_FALSE(hasKeyPair(*keys, sym));
  std::string upper = pair.value;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(hasKeyPair(*keys, Identifier{upper}));
  EXPECT_THROW(keyPair(*keys, Identifier{upper}), toolbin::KeyError);
  deleteKeyPair(*keys, pair);
  EXPECT_TRUE(keys->asymKeys.empty());
  // Looking up an unknown id raises KeyError, deleting one raises ValueError, and the RPC methods
  // report different texts for the two.
  EXPECT_THROW(deleteKeyPair(*keys, pair), toolbin::ValueError);
}

// A random source whose second 32-byte draw fails: the id of a new key is
// drawn, the key itself is not.
int draws32 = 0;
long failingSecondDraw(void* buf, std::size_t len, unsigned) {
  // Requests of other lengths are served and not counted, so the failures start with the second
  // 32-byte draw.
  if (len == 32 && ++draws32 >= 2) {
    errno = EIO;
    return -1;
  }
  std::memset(buf, 0x5a, len);
  return static_cast<long>(len);
}

TEST(KeyStore, FailedRandomSourceStoresNoKey) {
  const WhisperKeysRef keys = newRuvoKeys();
  // The counter is global and must start at zero here, or the draw for the id could already fail.
  draws32 = 0;
  ciphra::detail::setGetrandomForTests(&failingSecondDraw);
  // A path that does not exist closes the other source too; the reset comes after both changes so
  // that the next draw meets them.
  ciphra::detail::setUrandomPathForTests("/nonexistent/urandom");
  ciphra::detail::resetSystemRngForTests();
  try {
    newSymKey(*keys);
    // ADD_FAILURE does not return as FAIL would, so the lines that restore the random source still
    // run.
    ADD_FAILURE() << "a key without random bytes";
  } catch (const KeyGenerationError& e) {
    EXPECT_STREQ(e.what(), "Failed generating key");
  }
  ciphra::detail::setGetrandomForTests(nullptr);
  ciphra::detail::setUrandomPathForTests(nullptr);
  ciphra::detail::resetSystemRngForTests();
  EXPECT_TRUE(keys->symKeys.empty());
  EXPECT_EQ(newSymKey(*keys).value.size(), 64u);
}

// ---- the methods over HTTP ---------------------------------------------------

class KeyMethods : public horlo::testing::LoopFixture {
protected:
  void SetUp() override {
    LoopFixture::SetUp();
    keys = newRuvoKeys();
    // Port 0 lets the system choose a free port; the client below dials the address that the
    // listening server reports in local.
    server = json_rpc::newRpcHttpServer({horlo::initTAddress(horlo::parseIpAddress("127.0.0.1"), 0)});
    registerKeyMethods(server->router, keys);
    json_rpc::start(server);
    client = std::make_unique<RpcClient>(server->servers.at(0)->local);
  }
  void TearDown() override {
    // The order matters: the client closes first, the loop runs until the server has dropped the
    // connection, then the listeners go, and the loop itself is torn down last.
    client.reset();
    runUntil([&] { return server->activeConnections == 0; }, 200);
    server->servers.clear();
    LoopFixture::TearDown();
  }

  std::string id(const std::string& method, const Json& params = Json::array()) {
    // Held in a variable because result() returns a reference into the answer.
    const RpcAnswer a = client->call(method, params);
    const Json& r = a.result();
    return r.is_string() ? r.get<std::string>() : "";
  }

  WhisperKeysRef keys;
  horlo::Rc<json_rpc::RpcHttpServer> server;
  std::unique_ptr<RpcClient> client;
};

bool isLowerHexId(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_F(KeyMethods, KeyPairLifecycle) {
  const std::string a = id("shh_newKeyPair");
  const std::string b = id("shh_newKeyPair");
  EXPECT_TRUE(isLowerHexId(a));
  EXPECT_TRUE(isLowerHexId(b));
  EXPECT_NE(a, b);
  // The braces build a JSON array with one element, the positional parameter list.
  EXPECT_EQ(client->call("shh_hasKeyPair", {a}).result(), Json(true));
  EXPECT_EQ(client->call("shh_hasSymKey", {a}).result(), Json(false));

  const std::string pub = client->call("shh_getPublicKey", {a}).result().get<std::string>();
  const std::string sec = client->call("shh_getPrivateKey", {a}).result().get<std::string>();
  // 132 is the prefix, 04 and 128 digits; 66 below is the prefix and 64 digits.
  ASSERT_EQ(pub.size(), 132u);
  EXPECT_EQ(pub.substr(0, 4), "0x04");
  ASSERT_EQ(sec.size(), 66u);
  // The two texts came from separate calls; deriving one from the other shows that they belong to
  // one pair.
  EXPECT_EQ(toJson(eth::keys::getPublicKey(toPrivateKey(sec))), Json(pub));

  EXPECT_EQ(client->call("shh_deleteKeyPair", {a}).result(), Json(true));
  EXPECT_EQ(client->call("shh_deleteKeyPair", {a}).errorData(), "Invalid key id");
  EXPECT_EQ(client->call("shh_getPublicKey", {a}).errorData(), "key not found: " + a);
  EXPECT_EQ(client->call("shh_hasKeyPair", {a}).result(), Json(false));
  EXPECT_EQ(client->call("shh_hasKeyPair", {b}).result(), Json(true));
}

TEST_F(KeyMethods, AddedKeysComeBackInLowerCase) {
  const std::string upperKey = "0X" + std::string(62, 'A') + "0B";
  const std::string pair = id("shh_addPrivateKey", {upperKey});
  const std::string again = id("shh_addPrivateKey", {upperKey});
  EXPECT_NE(pair, again);  // stored twice
  EXPECT_EQ(client->call("shh_getPrivateKey", {pair}).result(), Json("0x" + std::string(62, 'a') + "0b"));

  const std::string sym = id("shh_addSymKey", {"0x" + std::string(60, 'F') + "0a0B"});
  EXPECT_EQ(client->call("shh_getSymKey", {sym}).result(), Json("0x" + std::string(60, 'f') + "0a0b"));
  EXPECT_EQ(client->call("shh_deleteSymKey", {sym}).result(), Json(true));
  EXPECT_EQ(client->call("shh_deleteSymKey", {sym}).errorData(), "Invalid key id");
}

TEST_F(KeyMethods, PasswordKeys) {
  const std::string a = id("shh_generateSymKeyFromPassword", {"test"});
  const std::string b = id("shh_generateSymKeyFromPassword", {"test"});
  // Each call stores a new entry under a fresh id, though the key derived from the password is the
  // same.
  EXPECT_NE(a, b);
  const Json key = client->call("shh_getSymKey", {a}).result();
  EXPECT_EQ(key, client->call("shh_getSymKey", {b}).result());
  EXPECT_EQ(key, Json("0xad9ab208764d51e5e9a1d97e76a66d5cc2281ab1956498a76d8bb85700dbf751"));
  EXPECT_TRUE(isLowerHexId(id("shh_generateSymKeyFromPassword", {""})));
  EXPECT_EQ(client->call("shh_generateSymKeyFromPassword", {5}).errorData(),
            "Parameter [password] expected JString but got JInt");
}

TEST_F(KeyMethods, UnknownIdentifiers) {
  const std::string never(64, 'c');
  EXPECT_EQ(client->call("shh_hasSymKey", {never}).result(), Json(false));
  EXPECT_EQ(client->call("shh_getSymKey", {never}).errorData(), "key not found: " + never);
  EXPECT_EQ(client->call("shh_deleteSymKey", {never}).errorData(), "Invalid key id");
  EXPECT_EQ(client->call("shh_getPrivateKey", {never}).errorData(), "key not found: " + never);
  // An identifier is looked up exactly as sent.
  const std::string lower = id("shh_newSymKey");
  std::string upper = lower;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // An id made of digits alone has no letters to change; it would then equal upper and be found,
  // so the expectation is computed.
  EXPECT_EQ(client->call("shh_hasSymKey", {upper}).result(), Json(lower == upper));
  EXPECT_EQ(client->call("shh_hasSymKey", {42}).errorData(), "Parameter [id] expected JString but got JInt");
}

TEST_F(KeyMethods, ParameterShapes) {
  struct Case {
    std::string method;
    Json params;
    std::string error;
  };
  // The cases cover three ways a call can fail: the kind of params, their number, and the text of
  // a value. An object and null are refused even though the method takes no parameters.
  const Case cases[] = {
      {"shh_newSymKey", Json::object(), "Parameter [params] expected JArray but got JObject"},
      {"shh_newSymKey", Json(nullptr), "Parameter [params] expected JArray but got JNull"},
      {"shh_newSymKey", {1}, "Expected 0 Json parameter(s) but got 1"},
      {"shh_hasKeyPair", Json::array(), "Expected 1 Json parameter(s) but got 0"},
      {"shh_hasKeyPair", {std::string(64, 'a'), 1}, "Expected 1 Json parameter(s) but got 2"},
      {"shh_addSymKey", {"0x12"},
       "When marshalling from JSON, parameter \"key\" is not valid as a symmetric key \"0x12\""},
      {"shh_addPrivateKey", {"0x" + std::string(63, '1')},
       "When marshalling from JSON, parameter \"key\" is not valid as a private key \"0x" + std::string(63, '1') +
           "\""},
  };
  for (const auto& c : cases) {
    const RpcAnswer a = client->call(c.method, c.params);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.json["error"]["code"], Json(-32000)) << a.body;
    EXPECT_EQ(a.json["error"]["message"], Json(c.method + " raised an exception"));
    EXPECT_EQ(a.errorData(), c.error) << c.method << " " << c.params.dump();
  }
  EXPECT_TRUE(keys->symKeys.empty());
  EXPECT_TRUE(keys->asymKeys.empty());
}

TEST_F(KeyMethods, RefusedPrivateKeyIs503AndLogsNoKeyText) {
  const std::string zero = "0x" + std::string(64, '0');
  const std::string order = "0xfffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";
  for (const auto& key : {zero, order}) {
    ::testing::internal::CaptureStdout();
    // Valid private keys run from 1 to the curve order minus 1, so these are the nearest refused
    // values on either side. Both have the right form, which is why the failure is not a parameter
    // error.
    const RpcAnswer a = client->call("shh_addPrivateKey", {key});
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(a.status, 503);
    EXPECT_TRUE(a.body.empty());
    EXPECT_EQ(log.find(key.substr(2)), std::string::npos) << log;
    EXPECT_NE(log.find("Internal error, while processing RPC call"), std::string::npos) << log;
  }
  EXPECT_TRUE(keys->asymKeys.empty());
  // The handler reports it through its future, as a failure the server turns into 503.
  const horlo::Future<Json> failed = server->router.procs.at("shh_addPrivateKey")(Json::array({zero}));
  // The future has failed already when the call returns; no turn of the loop is needed.
  EXPECT_TRUE(failed.failed());
  EXPECT_THROW(failed.read(), eth::keys::EthKeysException);
  // The connection is still served.
  EXPECT_TRUE(isLowerHexId(id("shh_newKeyPair")));
}

TEST_F(KeyMethods, RejectedSecretsAreLoggedByLength) {
  const std::string nearKey = "0x" + std::string(62, '7') + "abc";  // one digit too many
  ::testing::internal::CaptureStdout();
  const RpcAnswer a = client->call("shh_addSymKey", {nearKey});
  const std::string log = ::testing::internal::GetCapturedStdout();
  // The caller is told what was refused; the log only how long it was.
  EXPECT_NE(a.errorData().find(nearKey), std::string::npos);
  // Six digits are enough to match, so a shortened key in the log would be caught too. The length
  // 67 is the prefix and 65 digits.
  EXPECT_EQ(log.find("777777"), std::string::npos) << log;
  EXPECT_NE(log.find("Error occurred within RPC"), std::string::npos) << log;
  EXPECT_NE(log.find("length 67"), std::string::npos) << log;
  EXPECT_NE(log.find("shh_addSymKey"), std::string::npos) << log;
}

TEST_F(KeyMethods, ErrorLineNamesTheMethod) {
  ::testing::internal::CaptureStdout();
  client->call("shh_hasKeyPair", Json::array());
  const std::string log = ::testing::internal::GetCapturedStdout();
  const auto line = log.find("Error occurred within RPC");
  ASSERT_NE(line, std::string::npos) << log;
  // Keeps the one log line, so that the message and the method name must stand together. With no
  // newline the count is huge and substr stops at the end.
  const std::string rest = log.substr(line, log.find('\n', line) - line);
  EXPECT_NE(rest.find("Expected 1 Json parameter(s) but got 0"), std::string::npos) << rest;
  EXPECT_NE(rest.find("shh_hasKeyPair"), std::string::npos) << rest;
}

}  // namespace
