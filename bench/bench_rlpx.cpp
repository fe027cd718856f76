// Frame encryption and decryption against OpenSSL, in OpenSSL's fastest form
// (methods fetched once, contexts reused). At 1 KiB the baseline does a
// frame's own work: AES-256-CTR over header and body, the two MAC updates
// with their AES blocks, and the three Keccak digests, each of a copy of the
// running hash state. At 64 KiB, where that work is a rounding error beside
// the body, the baseline is one AES-256-CTR pass and one digest over the
// body. The goals alternate short slices of ours and of OpenSSL's and take the
// median of the pairs.
#include <benchmark/benchmark.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ciphra/cpu.hpp"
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

// The MAC hash of the frame baseline. RLPx MACs use Keccak-256 (the padding
// before SHA-3's); OpenSSL has it as "KECCAK-256" from 3.2 on. Older versions
// (3.0 on Debian 12) get SHA3-256, the same permutation and rate with another
// padding byte: the same cost.
const char* frameMacDigestName() {
  static const char* const name = [] {
    EVP_MD* md = EVP_MD_fetch(nullptr, "KECCAK-256", nullptr);
    EVP_MD_free(md);
    return md != nullptr ? "KECCAK-256" : "SHA3-256";
  }();
  return name;
}

// The baseline of a frame: the work of encrypt or of decryptHeader plus
// decryptBody on a running connection, with OpenSSL. The running hash state
// absorbs the header seed, the body and the frame seed; each of the three
// digests is taken from a copy (EVP_MD_CTX_copy_ex), as the frame takes it
// from a copy of its running state; the digest that ended a frame seeds the
// next frame's header step, as the frame keeps it. Decryption decrypts the
// header on its own, checks the header MAC, then absorbs, checks and
// decrypts the body; the MAC comparisons run in constant time. The state
// moves on from pass to pass (the MACs compared are not the received ones:
// the work is the same).
class OpenSslFrame {
public:
  OpenSslFrame(std::size_t n, bool decrypting)
      : decrypting_(decrypting),
        ctr_(EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr)),
        ecb_(EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr)),
        keccak_(EVP_MD_fetch(nullptr, frameMacDigestName(), nullptr)),
        c_(EVP_CIPHER_CTX_new()),
        e_(EVP_CIPHER_CTX_new()),
        mac_(EVP_MD_CTX_new()),
        copy_(EVP_MD_CTX_new()),
        r_(roundup16(n)),
        in_(decrypting ? frameLength(n) : RlpxHeaderLength + r_, 0x5C),
        out_(frameLength(n)) {
    const unsigned char key[32] = {1}, macKey[32] = {2}, iv[16] = {0};
    ok_ = EVP_EncryptInit_ex(c_, ctr_, nullptr, key, iv) == 1 &&
          EVP_EncryptInit_ex(e_, ecb_, nullptr, macKey, nullptr) == 1 && EVP_CIPHER_CTX_set_padding(e_, 0) == 1 &&
          EVP_DigestInit_ex(mac_, keccak_, nullptr) == 1 && EVP_DigestUpdate(mac_, "bench", 5) == 1;
    digest(kept_);
    (*this)(1);
  }
  // Whether every OpenSSL call so far succeeded (one pass ran at set-up).
  bool ok() const { return ok_; }
  ~OpenSslFrame() {
    EVP_MD_CTX_free(copy_);
    EVP_MD_CTX_free(mac_);
    EVP_CIPHER_CTX_free(e_);
    EVP_CIPHER_CTX_free(c_);
    EVP_MD_free(keccak_);
    EVP_CIPHER_free(ecb_);
    EVP_CIPHER_free(ctr_);
  }
  OpenSslFrame(const OpenSslFrame&) = delete;
  OpenSslFrame& operator=(const OpenSslFrame&) = delete;
  void operator()(int64_t units) {
    for (int64_t i = 0; i < units; ++i) {
      if (decrypting_)
        decryptPass();
      else
        encryptPass();
      benchmark::DoNotOptimize(out_.data());
    }
  }

private:
  // The first 16 bytes of the running state's digest, from a copy.
  void digest(unsigned char out[16]) {
    unsigned char d[32];
    unsigned int len = 0;
    ok_ &= EVP_MD_CTX_copy_ex(copy_, mac_) == 1;
    ok_ &= EVP_DigestFinal_ex(copy_, d, &len) == 1;
    std::memcpy(out, d, 16);
  }
  // The running state absorbs AES(x) xor y.
  void absorbSeed(const unsigned char* x, const unsigned char* y) {
    unsigned char s[16];
    int len = 0;
    ok_ &= EVP_EncryptUpdate(e_, s, &len, x, 16) == 1;
    for (int k = 0; k < 16; ++k) s[k] ^= y[k];
    ok_ &= EVP_DigestUpdate(mac_, s, 16) == 1;
  }
  void frameMac(const unsigned char* body, unsigned char mac[16]) {
    ok_ &= EVP_DigestUpdate(mac_, body, r_) == 1;
    unsigned char f[16];
    digest(f);
    absorbSeed(f, f);
    digest(mac);
  }
  // As the frame is built: header and body in one keystream pass behind
  // the place of the header, the header ciphertext to the front, its MAC in
  // its place, then the frame MAC after the body.
  void encryptPass() {
    int len = 0;
    unsigned char* out = out_.data();
    ok_ &= EVP_EncryptUpdate(c_, out + 16, &len, in_.data(), static_cast<int>(in_.size())) == 1;
    std::memcpy(out, out + 16, 16);
    absorbSeed(kept_, out);
    digest(out + 16);
    frameMac(out + 32, kept_);
    std::memcpy(out + 32 + r_, kept_, 16);
  }
  // A frame of header ciphertext, header MAC, body ciphertext and frame MAC.
  void decryptPass() {
    int len = 0;
    const unsigned char* in = in_.data();
    unsigned char* out = out_.data();
    unsigned char mac[16];
    absorbSeed(kept_, in);
    digest(mac);
    bool ok = CRYPTO_memcmp(mac, in + 16, 16) == 0;
    // CTR decrypts by encrypting (and OpenSSL refuses EVP_DecryptUpdate on
    // a context set up for encryption).
    ok_ &= EVP_EncryptUpdate(c_, out, &len, in, 16) == 1;
    frameMac(in + 32, kept_);
    ok = CRYPTO_memcmp(kept_, in + 32 + r_, 16) == 0 && ok;
    ok_ &= EVP_EncryptUpdate(c_, out + 16, &len, in + 32, static_cast<int>(r_)) == 1;
    benchmark::DoNotOptimize(ok);
  }

  bool decrypting_;
  EVP_CIPHER* ctr_;
  EVP_CIPHER* ecb_;
  EVP_MD* keccak_;
  EVP_CIPHER_CTX* c_;
  EVP_CIPHER_CTX* e_;
  EVP_MD_CTX* mac_;
  EVP_MD_CTX* copy_;
  std::size_t r_;
  // Encrypting: header and body plaintext side by side, and the frame.
  // Decrypting: the frame, and header and body plaintext.
  Bytes in_, out_;
  unsigned char kept_[16] = {};
  bool ok_ = false;
};

struct OpenSslFrameEncrypt : OpenSslFrame {
  explicit OpenSslFrameEncrypt(std::size_t n) : OpenSslFrame(n, false) {}
};
struct OpenSslFrameDecrypt : OpenSslFrame {
  explicit OpenSslFrameDecrypt(std::size_t n) : OpenSslFrame(n, true) {}
};

// Ours in the AVX2 form where the processor has AVX-512VL as well: the switch
// is on only while ours runs, so the baseline's slices stay as they are.
template <class Ours>
class Avx2Form {
public:
  explicit Avx2Form(std::size_t n) : ours_(n) {}
  bool ok() const {
    if constexpr (requires { ours_.ok(); })
      return ours_.ok();
    else
      return true;
  }
  void operator()(int64_t units) {
    ciphra::cpu::forceNoAvx512(true);
    ours_(units);
    ciphra::cpu::forceNoAvx512(false);
  }

private:
  Ours ours_;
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

template <class Baseline>
void BM_OpenSslFrame(benchmark::State& state) {
  Baseline w(static_cast<std::size_t>(state.range(0)));
  if (!w.ok()) state.SkipWithError("an OpenSSL call failed");
  for (auto _ : state) w(1);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * state.range(0)));
}
BENCHMARK(BM_OpenSslFrame<OpenSslFrameEncrypt>)->MinTime(0.1)->Arg(1024);
BENCHMARK(BM_OpenSslFrame<OpenSslFrameDecrypt>)->MinTime(0.1)->Arg(1024);

// ---- the goals ------------------------------------------------------------------------

template <class Ours, class Theirs = OpenSslCtrSha3>
benchsupport::PairRatio against(std::size_t n) {
  Ours ours(n);
  if constexpr (requires { ours.ok(); })
    if (!ours.ok()) return {};  // reads as 0 pairs, short
  Theirs theirs(n);
  if constexpr (requires { theirs.ok(); })
    if (!theirs.ok()) return {};
  return benchsupport::pairRatio(ours, theirs);
}

void addGoals(benchsupport::PairGoals& g) {
  g.add("rlpx_encrypt_1k_vs_openssl", 1.0, [] { return against<Encrypt, OpenSslFrameEncrypt>(1024); });
  g.add("rlpx_decrypt_1k_vs_openssl", 1.0, [] { return against<Decrypt, OpenSslFrameDecrypt>(1024); });
  // Where the processor has AVX-512VL the lines above measure it; these give
  // the figure of processors with AVX2 alone.
  if (ciphra::cpu::detected().avx512vl) {
    g.add("rlpx_encrypt_1k_avx2_vs_openssl", 1.0,
          [] { return against<Avx2Form<Encrypt>, OpenSslFrameEncrypt>(1024); });
    g.add("rlpx_decrypt_1k_avx2_vs_openssl", 1.0,
          [] { return against<Avx2Form<Decrypt>, OpenSslFrameDecrypt>(1024); });
  }
  g.add("rlpx_encrypt_64k_vs_openssl", 1.0, [] { return against<Encrypt>(65536); });
  g.add("rlpx_decrypt_64k_vs_openssl", 1.0, [] { return against<Decrypt>(65536); });
}

// Which Keccak forms the goal lines measured and which digest the frame
// baseline took.
void printForms() {
  const ciphra::cpu::Features& f = ciphra::cpu::detected();
  const bool keccak = std::strcmp(frameMacDigestName(), "KECCAK-256") == 0;
  std::printf("forms: ours %s; 1 KiB frame baseline digest OpenSSL %s\n",
              f.avx512vl ? "AVX-512VL (and AVX2 in the _avx2_ lines)"
              : f.avx2   ? "AVX2 (no AVX-512VL on this processor)"
                         : "without AVX2",
              keccak ? "KECCAK-256" : "SHA3-256 (this OpenSSL has no KECCAK-256; the same cost)");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchsupport::PairGoals goals;
  addGoals(goals);
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\n");  // the console reporter leaves a colour reset at the start of the next line
  printForms();
  goals.print();
  benchmark::Shutdown();
  return 0;
}
