// Frame encryption and decryption against OpenSSL's AES-256-CTR plus
// SHA3-256 over the same bytes, in OpenSSL's fastest form (methods fetched
// once, contexts reused): the same amount of cipher and hash work that a frame
// needs, without the MAC seeds and digests of copies. The goals alternate short
// slices of ours and of OpenSSL's and take the median of the pairs.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <string>
#include <vector>

#include "eth/p2p/rlpxcrypt.hpp"
#include "pair_ratio.hpp"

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

// A workload does `units` frames (or baseline passes) of n bytes.
class Encrypt {
public:
  explicit Encrypt(std::size_t n) : link_(makeLink()), msg_(n, 0x5C) {}
  void operator()(int64_t units) {
    for (int64_t i = 0; i < units; ++i) {
      Bytes frame = encryptMsg(msg_, link_.tx);
      benchmark::DoNotOptimize(frame.data());
    }
  }

private:
  Link link_;
  Bytes msg_;
};

class Decrypt {
public:
  // Every pass reads the second frame of a connection from the state after
  // the first, as a running connection reads every frame after its first:
  // the receiver then holds the digest that ended the previous frame, as the
  // sender of the encrypt workload does.
  explicit Decrypt(std::size_t n) : out_(roundup16(n)) {
    Link l = makeLink();
    const Bytes first = encryptMsg(Bytes(n, 0x5C), l.tx);
    frame_ = encryptMsg(Bytes(n, 0x5C), l.tx);
    uint64_t size = 0;
    std::size_t outlen = 0;
    ok_ = decryptHeaderAndGetMsgSize(l.rx, ByteView(first).first(32), size) == RlpxStatus::Success &&
          decryptBody(l.rx, ByteView(first).subspan(32), size, out_, outlen) == RlpxStatus::Success;
    start_ = l.rx;
    ok_ = ok_ && pass();
  }
  // Every pass reads the same frame from the same state, so one pass at the
  // start tells whether all are accepted.
  bool ok() const { return ok_; }
  void operator()(int64_t units) {
    for (int64_t i = 0; i < units; ++i) {
      pass();
      benchmark::DoNotOptimize(out_.data());
    }
  }

private:
  // The copy of the state is a few hundred bytes against a frame of n.
  bool pass() {
    SecretState rx = start_;
    uint64_t size = 0;
    std::size_t outlen = 0;
    return decryptHeaderAndGetMsgSize(rx, ByteView(frame_).first(32), size) == RlpxStatus::Success &&
           decryptBody(rx, ByteView(frame_).subspan(32), size, out_, outlen) == RlpxStatus::Success;
  }

  Bytes frame_, out_;
  SecretState start_;
  bool ok_ = false;
};

// The baseline: one AES-256-CTR pass and one SHA3-256 digest over n bytes.
class OpenSslCtrSha3 {
public:
  explicit OpenSslCtrSha3(std::size_t n)
      : aes_(EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr)),
        sha3_(EVP_MD_fetch(nullptr, "SHA3-256", nullptr)),
        c_(EVP_CIPHER_CTX_new()),
        md_(EVP_MD_CTX_new()),
        in_(n, 0x5C),
        out_(n) {
    const unsigned char key[32] = {1}, iv[16] = {0};
    EVP_EncryptInit_ex(c_, aes_, nullptr, key, iv);
  }
  ~OpenSslCtrSha3() {
    EVP_MD_CTX_free(md_);
    EVP_CIPHER_CTX_free(c_);
    EVP_MD_free(sha3_);
    EVP_CIPHER_free(aes_);
  }
  OpenSslCtrSha3(const OpenSslCtrSha3&) = delete;
  OpenSslCtrSha3& operator=(const OpenSslCtrSha3&) = delete;
  void operator()(int64_t units) {
    unsigned char digest[32];
    for (int64_t i = 0; i < units; ++i) {
      int len = 0;
      EVP_EncryptUpdate(c_, out_.data(), &len, in_.data(), static_cast<int>(in_.size()));
      EVP_DigestInit_ex(md_, sha3_, nullptr);
      EVP_DigestUpdate(md_, out_.data(), out_.size());
      unsigned int dlen = 0;
      EVP_DigestFinal_ex(md_, digest, &dlen);
      benchmark::DoNotOptimize(digest);
    }
  }

private:
  EVP_CIPHER* aes_;
  EVP_MD* sha3_;
  EVP_CIPHER_CTX* c_;
  EVP_MD_CTX* md_;
  Bytes in_, out_;
};

// ---- the table: single short runs, the figures to read ----------------------------

void BM_RlpxEncrypt(benchmark::State& state) {
  Encrypt w(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) w(1);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * state.range(0)));
}
BENCHMARK(BM_RlpxEncrypt)->MinTime(0.1)->Arg(1024)->Arg(65536);

void BM_RlpxDecrypt(benchmark::State& state) {
  Decrypt w(static_cast<std::size_t>(state.range(0)));
  if (!w.ok()) state.SkipWithError("frame refused");
  for (auto _ : state) w(1);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * state.range(0)));
}
BENCHMARK(BM_RlpxDecrypt)->MinTime(0.1)->Arg(1024)->Arg(65536);

void BM_OpenSslCtrSha3(benchmark::State& state) {
  OpenSslCtrSha3 w(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) w(1);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * state.range(0)));
}
BENCHMARK(BM_OpenSslCtrSha3)->MinTime(0.1)->Arg(1024)->Arg(65536);

// ---- the goals ------------------------------------------------------------------------

template <class Ours>
benchsupport::PairRatio against(std::size_t n) {
  Ours ours(n);
  if constexpr (requires { ours.ok(); })
    if (!ours.ok()) return {};  // reads as 0 pairs, short
  OpenSslCtrSha3 theirs(n);
  return benchsupport::pairRatio(ours, theirs);
}

void addGoals(benchsupport::PairGoals& g) {
  g.add("rlpx_encrypt_1k_vs_openssl", 0.8, [] { return against<Encrypt>(1024); });
  g.add("rlpx_decrypt_1k_vs_openssl", 0.8, [] { return against<Decrypt>(1024); });
  g.add("rlpx_encrypt_64k_vs_openssl", 1.0, [] { return against<Encrypt>(65536); });
  g.add("rlpx_decrypt_64k_vs_openssl", 1.0, [] { return against<Decrypt>(65536); });
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchsupport::PairGoals goals;
  addGoals(goals);
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\n");  // the console reporter leaves a colour reset at the start of the next line
  goals.print();
  benchmark::Shutdown();
  return 0;
}
