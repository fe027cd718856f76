// Crypto primitives against OpenSSL in the same binary. Each workload is one
// class, run by the table below and by the goals; a goal alternates short
// slices of ours and of OpenSSL's and gives our speed as a multiple of theirs,
// the median of the pairs.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ciphra/bcmode.hpp"
#include "ciphra/cpu.hpp"
#include "ciphra/hash.hpp"
#include "ciphra/keccak.hpp"
#include "ciphra/pbkdf2.hpp"
#include "ciphra/sha2.hpp"
#include "pair_ratio.hpp"

namespace {

// The bytes follow a fixed pattern, so a workload and its OpenSSL counterpart start from the same
// input and runs can be compared. Byte i is i * 131 + 7 cut to eight bits: i = 2 gives 269, stored
// as 13. As 131 is odd, each run of 256 bytes holds every value once.
std::vector<uint8_t> buffer(std::size_t n) {
  std::vector<uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 131 + 7);
  return b;
}

// Both sides of each AES pair use this key and the IV below, so they do the same work. CTR takes
// all 16 IV bytes, GCM the first 12.
const uint8_t kKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const uint8_t kIv[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

// ---- hashes -----------------------------------------------------------------

// A workload does `units` times its work; the goals size their slices in units.
class Keccak {
public:
  explicit Keccak(std::size_t n) : data_(buffer(n)) {}
  void operator()(int64_t units) {
    for (int64_t i = 0; i < units; ++i) {
      ciphra::MDigest d = ciphra::keccak256::digest(data_.data(), data_.size());
      // Nothing else reads the digest, so without this the compiler could drop the hashing from
      // the loop.
      benchmark::DoNotOptimize(d);
    }
  }

private:
  std::vector<uint8_t> data_;
};

// Proof-of-work trials: a 56-byte prefix absorbed once, then four 8-byte
// nonces finished from it per call (64 bytes each, as the one-shot case).
class FourNonces {
public:
  // Prefix and nonce make 64 bytes, less than the 136-byte block of Keccak-256, so each nonce
  // needs a single permutation. The context is filled only here; the loop then relies on
  // finishFour leaving the absorbed prefix as it was.
  FourNonces() {
    const auto prefix = buffer(56);
    ciphra::init(ctx_);
    ciphra::update(ctx_, prefix.data(), prefix.size());
  }
  void operator()(int64_t units) {
    // The pointers stay valid for the whole call because new nonces are written into the same four
    // buffers.
    const uint8_t* const tails[4] = {nonces_[0], nonces_[1], nonces_[2], nonces_[3]};
    for (int64_t i = 0; i < units; ++i) {
      // The counter goes up before each copy and is kept between calls: the first unit hashes 1 to
      // 4, the next 5 to 8, so no unit repeats an earlier input.
      for (auto& nonce : nonces_) std::memcpy(nonce, &++n_, 8);
      ciphra::finishFour(ctx_, tails, 8, out_);
      benchmark::DoNotOptimize(out_);
    }
  }

private:
  ciphra::KeccakContext ctx_;
  uint8_t nonces_[4][8] = {};
  ciphra::MDigest out_[4];
  uint64_t n_ = 0;
};

// The same in the AVX2 form where the processor has AVX-512VL as well.
class FourNoncesAvx2 : public FourNonces {
public:
  // This hides the base operator rather than overriding it, as the base one is not virtual: a call
  // through a FourNonces reference would leave the flag alone. The flag is set and cleared around
  // each call, so that whatever runs between two calls, such as the other side of a pair, gets the
  // usual choice of code.
  void operator()(int64_t units) {
    ciphra::cpu::forceNoAvx512(true);
    FourNonces::operator()(units);
    ciphra::cpu::forceNoAvx512(false);
  }
};

class EvpHash {
public:
  // The algorithm is fetched once here, which keeps OpenSSL's lookup by name out of the timed
  // loop.
  EvpHash(const char* name, std::size_t n)
      : data_(buffer(n)), md_(EVP_MD_fetch(nullptr, name, nullptr)), ctx_(EVP_MD_CTX_new()) {}
  ~EvpHash() {
    EVP_MD_CTX_free(ctx_);
    EVP_MD_free(md_);
  }
  // The object owns two raw OpenSSL pointers and a copy would free them a second time. It cannot
  // be moved either, so the code that runs it has to take it by reference.
  EvpHash(const EvpHash&) = delete;
  EvpHash& operator=(const EvpHash&) = delete;
  void operator()(int64_t units) {
    // EVP_DigestFinal_ex writes the full digest of the chosen algorithm. 32 bytes fit SHA3-256 and
    // SHA-256; a longer digest needs a larger array.
    uint8_t out[32];
    unsigned len = 0;
    for (int64_t i = 0; i < units; ++i) {
      // A finalised context takes no more data until it is initialised again, so this belongs
      // inside the loop.
      EVP_DigestInit_ex(ctx_, md_, nullptr);
      EVP_DigestUpdate(ctx_, data_.data(), data_.size());
      EVP_DigestFinal_ex(ctx_, out, &len);
      benchmark::DoNotOptimize(out);
    }
  }

private:
  std::vector<uint8_t> data_;
  EVP_MD* md_;
  EVP_MD_CTX* ctx_;
};

// SHA3-256 is the nearest match for Keccak-256: same permutation and same 136-byte block, with
// only the padding bits different.
struct OpenSslSha3 : EvpHash {
  explicit OpenSslSha3(std::size_t n) : EvpHash("SHA3-256", n) {}
};
struct OpenSslSha256 : EvpHash {
  explicit OpenSslSha256(std::size_t n) : EvpHash("SHA256", n) {}
};

class Sha256 {
public:
  explicit Sha256(std::size_t n) : data_(buffer(n)) {}
  void operator()(int64_t units) {
    for (int64_t i = 0; i < units; ++i) {
      ciphra::MDigest d = ciphra::sha256::digest(data_.data(), data_.size());
      benchmark::DoNotOptimize(d);
    }
  }

private:
  std::vector<uint8_t> data_;
};

// ---- AES --------------------------------------------------------------------

class AesCtr {
public:
  // Key set-up happens once, outside the timed calls. The counter then runs on from unit to unit,
  // as it does in the OpenSSL class.
  explicit AesCtr(std::size_t n) : data_(buffer(n)) {
    ciphra::init(ctr_, toolbin::ByteView(kKey, 32), toolbin::ByteView(kIv, 16));
  }
  void operator()(int64_t units) {
    for (int64_t i = 0; i < units; ++i) {
      // Encryption is in place, so each unit's output is the next one's input. The length stays
      // the same, and so does the work.
      ciphra::encrypt(ctr_, data_.data(), data_.data(), data_.size());
      benchmark::ClobberMemory();
    }
  }

private:
  std::vector<uint8_t> data_;
  ciphra::CTR256 ctr_{};
};

class OpenSslAesCtr {
public:
  explicit OpenSslAesCtr(std::size_t n)
      : data_(buffer(n)), c_(EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr)), ctx_(EVP_CIPHER_CTX_new()) {
    EVP_EncryptInit_ex(ctx_, c_, nullptr, kKey, kIv);
  }
  ~OpenSslAesCtr() {
    EVP_CIPHER_CTX_free(ctx_);
    EVP_CIPHER_free(c_);
  }
  OpenSslAesCtr(const OpenSslAesCtr&) = delete;
  OpenSslAesCtr& operator=(const OpenSslAesCtr&) = delete;
  void operator()(int64_t units) {
    int len = 0;
    for (int64_t i = 0; i < units; ++i) {
      // CTR is a stream mode that holds back no partial block, so no final call is needed.
      EVP_EncryptUpdate(ctx_, data_.data(), &len, data_.data(), static_cast<int>(data_.size()));
      benchmark::ClobberMemory();
    }
  }

private:
  std::vector<uint8_t> data_;
  EVP_CIPHER* c_;
  EVP_CIPHER_CTX* ctx_;
};

// One message per unit: set-up with key and IV, encrypt, tag.
class AesGcm {
public:
  explicit AesGcm(std::size_t n) : data_(buffer(n)) {}
  void operator()(int64_t units) {
    for (int64_t i = 0; i < units; ++i) {
      ciphra::init(g_, toolbin::ByteView(kKey, 32), toolbin::ByteView(kIv, 12));
      // As with CTR, the buffer is overwritten in place, but here the cipher restarts from the
      // same key and IV for each unit.
      ciphra::encrypt(g_, data_, data_);
      ciphra::getTag(g_, tag_);
      benchmark::DoNotOptimize(tag_);
    }
  }

private:
  std::vector<uint8_t> data_;
  uint8_t tag_[16];
  ciphra::GCM g_;
};

class OpenSslAesGcm {
public:
  explicit OpenSslAesGcm(std::size_t n)
      : data_(buffer(n)), c_(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr)), ctx_(EVP_CIPHER_CTX_new()) {}
  ~OpenSslAesGcm() {
    EVP_CIPHER_CTX_free(ctx_);
    EVP_CIPHER_free(c_);
  }
  OpenSslAesGcm(const OpenSslAesGcm&) = delete;
  OpenSslAesGcm& operator=(const OpenSslAesGcm&) = delete;
  void operator()(int64_t units) {
    int len = 0;
    for (int64_t i = 0; i < units; ++i) {
      // Passing key and IV again starts a new message and repeats the key set-up, to match AesGcm.
      // OpenSSL's default IV length for GCM is 12 bytes, so the last four bytes of kIv are not
      // read.
      EVP_EncryptInit_ex(ctx_, c_, nullptr, kKey, kIv);
      EVP_EncryptUpdate(ctx_, data_.data(), &len, data_.data(), static_cast<int>(data_.size()));
      // In GCM this writes no ciphertext, so the pointer just past the data is harmless. It
      // completes the tag, which can be fetched only afterwards.
      EVP_EncryptFinal_ex(ctx_, data_.data() + len, &len);
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, 16, tag_);
      benchmark::DoNotOptimize(tag_);
    }
  }

private:
  std::vector<uint8_t> data_;
  uint8_t tag_[16];
  EVP_CIPHER* c_;
  EVP_CIPHER_CTX* ctx_;
};

// ---- PBKDF2 -----------------------------------------------------------------

constexpr int kPbkdf2Iterations = 65356;  // what the key-from-password RPC uses
// This must stay an array: the OpenSSL call takes its length from sizeof, 29 with the closing
// zero, and passes 28.
const char kPassword[] = "correct horse battery staple";

struct Pbkdf2 {
  void operator()(int64_t units) {
    // 32 bytes are exactly one SHA-256 output, so a derivation computes a single PBKDF2 block and
    // the iteration count is its whole cost.
    uint8_t out[32];
    for (int64_t i = 0; i < units; ++i) {
      ciphra::HMAC ctx{};
      benchmark::DoNotOptimize(ciphra::pbkdf2(ctx, kPassword, "", kPbkdf2Iterations, out));
    }
  }
};

struct OpenSslPbkdf2 {
  void operator()(int64_t units) {
    uint8_t out[32];
    for (int64_t i = 0; i < units; ++i)
      benchmark::DoNotOptimize(PKCS5_PBKDF2_HMAC(kPassword, sizeof kPassword - 1, reinterpret_cast<const uint8_t*>(""),
                                                 0, kPbkdf2Iterations, EVP_sha256(), 32, out));
  }
};

// ---- the table ----------------------------------------------------------------

// Single short runs: the figures to read; the goals measure on their own.

// One unit per iteration over st.range(0) bytes.
template <class W>
void bytesTable(benchmark::State& st, W&& w) {
  // The workload was built by the caller before this loop, so its allocation and set-up are not
  // timed.
  for (auto _ : st) w(1);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}

std::size_t size(const benchmark::State& st) { return static_cast<std::size_t>(st.range(0)); }

void BM_keccak256(benchmark::State& st) { bytesTable(st, Keccak(size(st))); }
// The portable permutation, for processors without BMI1/BMI2.
void BM_keccak256_portable(benchmark::State& st) {
  // The switch outlives this function, so it has to be cleared afterwards, or later benchmarks and
  // the goals would run the portable code too.
  ciphra::cpu::forcePortable(true);
  bytesTable(st, Keccak(size(st)));
  ciphra::cpu::forcePortable(false);
}
template <class W>
void BM_nonces(benchmark::State& st) {
  W w;
  for (auto _ : st) w(1);
  // One unit finishes four nonces, so 1000 iterations count as 4000 items.
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()) * 4);
}
void BM_keccak256_four_nonces(benchmark::State& st) { BM_nonces<FourNonces>(st); }
void BM_keccak256_four_nonces_avx2(benchmark::State& st) { BM_nonces<FourNoncesAvx2>(st); }
void BM_openssl_sha3_256(benchmark::State& st) { bytesTable(st, OpenSslSha3(size(st))); }
void BM_sha256(benchmark::State& st) { bytesTable(st, Sha256(size(st))); }
void BM_openssl_sha256(benchmark::State& st) { bytesTable(st, OpenSslSha256(size(st))); }
void BM_aes256ctr(benchmark::State& st) { bytesTable(st, AesCtr(size(st))); }
void BM_openssl_aes256ctr(benchmark::State& st) { bytesTable(st, OpenSslAesCtr(size(st))); }
void BM_aes256gcm(benchmark::State& st) { bytesTable(st, AesGcm(size(st))); }
void BM_openssl_aes256gcm(benchmark::State& st) { bytesTable(st, OpenSslAesGcm(size(st))); }
void BM_pbkdf2(benchmark::State& st) {
  Pbkdf2 w;
  for (auto _ : st) w(1);
}
void BM_openssl_pbkdf2(benchmark::State& st) {
  OpenSslPbkdf2 w;
  for (auto _ : st) w(1);
}

// With 136-byte blocks and padding, 64 bytes take one permutation, 1024 take 8 and 16384 take 121,
// so the smallest size shows the cost per call and the largest the bulk speed.
BENCHMARK(BM_keccak256)->MinTime(0.1)->Arg(64)->Arg(1024)->Arg(16384);
BENCHMARK(BM_keccak256_portable)->MinTime(0.1)->Arg(64)->Arg(1024)->Arg(16384);
// No Arg here: the message size is fixed by the class, and BM_nonces does not read st.range.
BENCHMARK(BM_keccak256_four_nonces)->MinTime(0.1);
BENCHMARK(BM_keccak256_four_nonces_avx2)->MinTime(0.1);
BENCHMARK(BM_openssl_sha3_256)->MinTime(0.1)->Arg(64)->Arg(1024)->Arg(16384);
// 64 bytes fill one SHA-256 block and the padding needs another, so this size costs two
// compressions.
BENCHMARK(BM_sha256)->MinTime(0.1)->Arg(64)->Arg(1024)->Arg(16384);
BENCHMARK(BM_openssl_sha256)->MinTime(0.1)->Arg(64)->Arg(1024)->Arg(16384);
BENCHMARK(BM_aes256ctr)->MinTime(0.1)->Arg(1024)->Arg(16384);
BENCHMARK(BM_openssl_aes256ctr)->MinTime(0.1)->Arg(1024)->Arg(16384);
BENCHMARK(BM_aes256gcm)->MinTime(0.1)->Arg(1024)->Arg(16384);
BENCHMARK(BM_openssl_aes256gcm)->MinTime(0.1)->Arg(1024)->Arg(16384);
BENCHMARK(BM_pbkdf2)->MinTime(0.1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_openssl_pbkdf2)->MinTime(0.1)->Unit(benchmark::kMillisecond);

// ---- the goals ------------------------------------------------------------------

template <class Ours, class Theirs>
benchsupport::PairRatio sized(std::size_t n) {
  Ours ours(n);
  Theirs theirs(n);
  // Ours goes first; swapping the two would turn the ratio upside down.
  return benchsupport::pairRatio(ours, theirs);
}

// Each goal is handed over as a lambda, so its buffers and contexts are not built until that
// lambda is called.
void addGoals(benchsupport::PairGoals& g) {
  g.add("keccak256_64_vs_openssl_sha3", 1.05, [] { return sized<Keccak, OpenSslSha3>(64); });
  g.add("keccak256_1k_vs_openssl_sha3", 0.95, [] { return sized<Keccak, OpenSslSha3>(1024); });
  g.add("keccak256_16k_vs_openssl_sha3", 0.95, [] { return sized<Keccak, OpenSslSha3>(16384); });
  // Nonces per second against one-shot digests of 64 bytes per second.
  g.add("keccak256_nonces_vs_oneshot_64", 2.0, [] {
    // One FourNonces unit hashes four messages and one Keccak unit only one, so four of theirs are
    // set against one of ours. Without the 4 the ratio would come out at a quarter of its value.
    return benchsupport::pairRatio(FourNonces(), Keccak(64), {.theirsPerOurs = 4});
  });
  g.add("keccak256_nonces_avx2_vs_oneshot_64", 2.0, [] {
    return benchsupport::pairRatio(FourNoncesAvx2(), Keccak(64), {.theirsPerOurs = 4});
  });
  g.add("sha256_64_vs_openssl", 0.9, [] { return sized<Sha256, OpenSslSha256>(64); });
  g.add("sha256_1k_vs_openssl", 0.9, [] { return sized<Sha256, OpenSslSha256>(1024); });
  g.add("sha256_16k_vs_openssl", 0.9, [] { return sized<Sha256, OpenSslSha256>(16384); });
  g.add("aes256ctr_1k_vs_openssl", 0.8, [] { return sized<AesCtr, OpenSslAesCtr>(1024); });
  g.add("aes256ctr_16k_vs_openssl", 0.8, [] { return sized<AesCtr, OpenSslAesCtr>(16384); });
  g.add("aes256gcm_1k_vs_openssl", 0.8, [] { return sized<AesGcm, OpenSslAesGcm>(1024); });
  g.add("aes256gcm_16k_vs_openssl", 0.8, [] { return sized<AesGcm, OpenSslAesGcm>(16384); });
  // One derivation outlasts a slice: one per slice, as many pairs as the budget holds.
  g.add("pbkdf2_65356_vs_openssl", 0.9, [] { return benchsupport::pairRatio(Pbkdf2(), OpenSslPbkdf2()); });
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has already removed the flags it knows, so anything left is a mistake and ends the
  // run before time is spent measuring.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchsupport::PairGoals goals;
  addGoals(goals);
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\n");  // the console reporter leaves a colour reset at the start of the next line
  // This is reached whatever benchmark filter was given, since a filter selects only among the
  // registered table entries.
  goals.print();
  benchmark::Shutdown();
  return 0;
}
