/*
 * Checks request validation and reply building as plain function calls, without a server or an
 * event loop. Malformed requests go from checkJsonState through malformedRequestAnswer to
 * answerText; well-formed ones are answered by methodNotFoundAnswer or handlerValueAnswer. The
 * expected texts fix key order, spacing and the closing CR LF. The last test also holds
 * appendFinishedAnswer to the same text as the reply built from Json.
 */
#include "json_rpc/router.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace json_rpc;

// The answer to a request that fails the checks, or "(passes)".
std::string checkedAnswer(const std::string& text) {
  // Filled by checkJsonState and handed on, so that the answer can repeat the id of a request that
  // was parsed but refused.
  Json node;
  const auto err = checkJsonState(text, node);
  if (!err) return "(passes)";
  return answerText(malformedRequestAnswer(*err, node));
}

TEST(RouterChecks, MalformedRequestsTable) {
  // A missing id is reported first: the fourth row also has a wrong version and a numeric method,
  // yet only the id is named. The version must be the string "2.0", not the number 2.0, but may be
  // absent or null. A null id or null params counts as present.
  const struct {
    std::string text;
    std::string answer;
  } cases[] = {
      {"[]", "{\"code\":-32602,\"id\":null,\"message\":\"Invalid request object \",\"data\":null}\r\n"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"m","params":[]}])",
       "{\"code\":-32602,\"id\":null,\"message\":\"Invalid request object \",\"data\":null}\r\n"},
      {"7", "{\"code\":-32602,\"id\":null,\"message\":\"Invalid request object \",\"data\":null}\r\n"},
      {R"({"jsonrpc":"1.0","method":3,"params":[]})",
       "{\"code\":-32600,\"id\":null,\"message\":\"No id specified \",\"data\":null}\r\n"},
      {R"({"jsonrpc":"1.0","id":7,"method":"m","params":[]})",
       "{\"code\":-32600,\"id\":7,\"message\":\"JSON 2.0 required \",\"data\":null}\r\n"},
      {R"({"jsonrpc":2.0,"id":"7","method":"m","params":[]})",
       "{\"code\":-32600,\"id\":\"7\",\"message\":\"JSON 2.0 required \",\"data\":null}\r\n"},
      {R"({"jsonrpc":"2.0","id":{"a":1},"method":3,"params":[]})",
       "{\"code\":-32600,\"id\":{\"a\":1},\"message\":\"No method requested \",\"data\":null}\r\n"},
      {R"({"jsonrpc":"2.0","id":null,"params":[]})",
       "{\"code\":-32600,\"id\":null,\"message\":\"No method requested \",\"data\":null}\r\n"},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"m"})",
       "{\"code\":-32602,\"id\":1.5,\"message\":\"No parameters specified \",\"data\":null}\r\n"},
      {R"({"id":1,"method":"m","params":{}})", "(passes)"},
      {R"({"jsonrpc":null,"id":null,"method":"m","params":null,"extra":1})", "(passes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(checkedAnswer(c.text), c.answer);
  }
}

TEST(RouterChecks, InvalidJsonAnswers) {
  // 2^17 opening brackets that are never closed: extreme nesting must end in an ordinary error
  // answer.
  const std::string deep(131072, '[');
  // The other texts are empty, have extra characters after a complete value, or hold an integer
  // too large for 64 bits.
  for (const std::string& text : {std::string(), std::string("{\"id\":1} x"), deep,
                                  std::string("{\"id\":99999999999999999999}")}) {
    const std::string a = checkedAnswer(text);
    // The parser's own wording is left open, so only the start and the end of the answer are
    // pinned. The id is null even where the text contains one, since nothing was parsed.
    EXPECT_EQ(a.rfind("{\"code\":-32700,\"id\":null,\"message\":\"Invalid JSON ", 0), 0u) << a;
    EXPECT_EQ(a.substr(a.size() - 16), "\",\"data\":null}\r\n");
    // Longer than the same answer without a detail, which shows that some parser message is
    // present.
    EXPECT_GT(a.size(), std::string("{\"code\":-32700,\"id\":null,\"message\":\"Invalid JSON \",\"data\":null}\r\n").size());
  }
}

TEST(RouterAnswers, Shapes) {
  // The id appears twice, in the envelope and inside the error object.
  EXPECT_EQ(answerText(methodNotFoundAnswer("Shh_x", Json("a"))),
            "{\"jsonrpc\":\"2.0\",\"id\":\"a\",\"result\":null,\"error\":{\"code\":-32601,\"id\":\"a\","
            "\"message\":\"Method not found\",\"data\":\"Shh_x is not a registered RPC method.\"}}\r\n");
  // A handler's value counts as an error only if code is an integer and message is a string. A
  // code of 5.0, a numeric message or a missing message leaves the object an ordinary result.
  // Further members of an error, such as "more", are dropped.
  const struct {
    std::string value;
    std::string answer;
  } cases[] = {
      {R"({"code":5,"message":"x"})",
       R"({"jsonrpc":"2.0","id":7,"result":null,"error":{"code":5,"id":7,"message":"m raised an exception","data":"x"}})"},
      {R"({"code":-32000,"message":"bad","more":1})",
       R"({"jsonrpc":"2.0","id":7,"result":null,"error":{"code":-32000,"id":7,"message":"m raised an exception","data":"bad"}})"},
      {R"({"code":5.0,"message":"x"})", R"({"jsonrpc":"2.0","id":7,"result":{"code":5.0,"message":"x"},"error":null})"},
      {R"({"code":5,"message":1})", R"({"jsonrpc":"2.0","id":7,"result":{"code":5,"message":1},"error":null})"},
      {R"({"code":5})", R"({"jsonrpc":"2.0","id":7,"result":{"code":5},"error":null})"},
      {"true", R"({"jsonrpc":"2.0","id":7,"result":true,"error":null})"},
      {"\"line\\nbreak\"", R"({"jsonrpc":"2.0","id":7,"result":"line\nbreak","error":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string a = answerText(handlerValueAnswer("m", Json(7), parseJson(c.value)));
    EXPECT_EQ(a, c.answer + "\r\n");
    EXPECT_EQ(a.find('\n'), a.size() - 1);  // the only line break is the final CR LF
    // The server writes the same text without building the reply.
    const std::string method = "m";
    StartedRequest started;
    // The request holds a pointer to the name, so the string has to be a named local that outlives
    // it.
    started.method = &method;
    started.id = Json(7);
    // Text already in the buffer shows that the answer is appended and does not replace it.
    std::string written = "(before)";
    appendFinishedAnswer(written, started, parseJson(c.value));
    // Compared without CR LF: appendFinishedAnswer leaves the line ending out.
    EXPECT_EQ(written, "(before)" + c.answer);
  }
}

}  // namespace
