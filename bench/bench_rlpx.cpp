// Frame encryption and decryption against OpenSSL's AES-256-CTR plus
// SHA3-256 over the same bytes, in OpenSSL's fastest form (methods fetched
// once, contexts reused): the same amount of cipher and hash work that a frame
// needs, without the MAC seeds and digests of copies.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <string>
#include <vector>

#include "eth/p2p/rlpxcrypt.hpp"
#include "fastest_report.hpp"

namespace {

using namespace eth::p2p;
using toolbin::Bytes;

struct Link {
  SecretState tx;
  SecretState rx;
};

Link makeLink() {
  ConnectionSecret s;
  for (std::size_t i = 0; i < 32; ++i) {
    s.aesKey[i] = static_cast<uint8_t>(i * 3 + 1);
    s.macKey[i] = static_cast<uint8_t>(i * 5 + 2);
  }
  ciphra::init(s.egressMac);
  ciphra::update(s.egressMac, std::string_view("bench"));
  s.ingressMac = s.egressMac;
  Link l;
  initSecretState(s, l.tx);
  initSecretState(s, l.rx);  // rx reads what tx sends
  return l;
}

void BM_RlpxEncrypt(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  Link l = makeLink();
  const Bytes msg(n, 0x5C);
  for (auto _ : state) {
    Bytes frame = encryptMsg(msg, l.tx);
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
FASTEST_BENCH(BM_RlpxEncrypt)->Arg(1024)->Arg(65536);

void BM_RlpxDecrypt(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  Link l = makeLink();
  const Bytes msg(n, 0x5C);
  const Bytes frame = encryptMsg(msg, l.tx);
  Bytes out(roundup16(n));
  const SecretState start = l.rx;
  for (auto _ : state) {
    // Every pass reads the same frame, so it starts from the same state; the
    // copy is a few hundred bytes against a frame of n.
    SecretState rx = start;
    uint64_t size = 0;
    std::size_t outlen = 0;
    if (decryptHeaderAndGetMsgSize(rx, ByteView(frame).first(32), size) != RlpxStatus::Success ||
        decryptBody(rx, ByteView(frame).subspan(32), size, out, outlen) != RlpxStatus::Success) {
      state.SkipWithError("frame refused");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
FASTEST_BENCH(BM_RlpxDecrypt)->Arg(1024)->Arg(65536);

// The baseline: one AES-256-CTR pass and one SHA3-256 digest over n bytes.
void BM_OpenSslCtrSha3(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  unsigned char key[32] = {1}, iv[16] = {0};
  EVP_CIPHER* aes = EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr);
  EVP_MD* sha3 = EVP_MD_fetch(nullptr, "SHA3-256", nullptr);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, aes, nullptr, key, iv);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  const Bytes in(n, 0x5C);
  Bytes out(n);
  unsigned char digest[32];
  for (auto _ : state) {
    int len = 0;
    EVP_EncryptUpdate(c, out.data(), &len, in.data(), static_cast<int>(n));
    EVP_DigestInit_ex(md, sha3, nullptr);
    EVP_DigestUpdate(md, out.data(), n);
    unsigned int dlen = 0;
    EVP_DigestFinal_ex(md, digest, &dlen);
    benchmark::DoNotOptimize(digest);
  }
  EVP_MD_CTX_free(md);
  EVP_CIPHER_CTX_free(c);
  EVP_MD_free(sha3);
  EVP_CIPHER_free(aes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
FASTEST_BENCH(BM_OpenSslCtrSha3)->Arg(1024)->Arg(65536);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchsupport::Fastest rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  std::printf("\n");  // the console reporter leaves a colour reset at the start of the next line
  for (const char* size : {"1024", "65536"}) {
    const std::string s(size);
    const std::string tag = s == "1024" ? "1k" : "64k";
    const double target = s == "1024" ? 0.8 : 1.0;
    rec.goal(("rlpx_encrypt_" + tag + "_vs_openssl").c_str(), "BM_RlpxEncrypt/" + s, "BM_OpenSslCtrSha3/" + s, target);
    rec.goal(("rlpx_decrypt_" + tag + "_vs_openssl").c_str(), "BM_RlpxDecrypt/" + s, "BM_OpenSslCtrSha3/" + s, target);
  }
  benchmark::Shutdown();
  return 0;
}
