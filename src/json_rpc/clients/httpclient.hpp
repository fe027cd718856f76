// JSON-RPC over HTTP/1.0: one fresh TCP connection per call. connect only
// resolves the server's name; each call dials the first address, writes one
// request, reads and checks the answer's head, reads the body, closes the
// connection and hands the body to the client core.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "horlo/timer.hpp"
#include "horlo/transports/stream.hpp"
#include "httputils/response.hpp"
#include "json_rpc/client.hpp"

namespace json_rpc {

struct HttpClientOptions {
  httputils::HttpMethod httpMethod = httputils::HttpMethod::MethodPost;
};
void init(HttpClientOptions& options);

inline constexpr int64_t httpClientBufferSize = 4096;
inline constexpr int64_t maxHttpResponseHeadSize = 8192;
// A larger announced or streamed body fails the call instead of filling memory.
inline constexpr int64_t maxHttpResponseBodySize = int64_t(256) << 20;

struct RpcHttpClientSettings {
  horlo::Duration headTimeout = horlo::seconds(120);
  horlo::Duration bodyTimeout = horlo::seconds(12);
  int64_t maxBodySize = maxHttpResponseBodySize;
  // Methods whose parameters the console line shows as "..." (keys, passwords).
  SecretMethods secretMethods{};
  // Seconds since the epoch for the Date header; the real clock when empty.
  int64_t (*wallClock)() = nullptr;
};

class RpcHttpClient : public RpcClient {
public:
  std::vector<horlo::TransportAddress> addresses;
  HttpClientOptions options;
  RpcHttpClientSettings settings;

  horlo::Future<RpcResponse> call(std::string name, Json params) override;
};

horlo::Rc<RpcHttpClient> newRpcHttpClient();
httputils::HttpMethod httpMethod(const RpcHttpClient& client);

// Resolves `address` (IPv4) into the client's address list, replacing it;
// opens no connection. A resolver error fails the future.
horlo::Future<void> connect(horlo::Rc<RpcHttpClient> client, std::string address, uint16_t port);

// The whole request: request line, Date, Host, Content-Type, Content-Length,
// the empty line and the body.
std::string httpRequestText(httputils::HttpMethod method, const std::string& host, int64_t unixSeconds,
                            const std::string& body);
// Writes the request in one write; false when the write fails.
horlo::Future<bool> sendRequest(horlo::Rc<horlo::StreamTransport> transp, std::string request);
// The answer's body, or the empty text when receiving failed or the answer was
// not acceptable (each reason logged). A body over the size limit raises.
horlo::Future<std::string> recvData(horlo::Rc<horlo::StreamTransport> transp, std::string address,
                                    RpcHttpClientSettings settings);
// Checks a parsed head before its body is read.
bool validateResponse(const std::string& address, const httputils::HttpResponseHeader& head);

}  // namespace json_rpc
