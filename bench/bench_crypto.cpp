// Crypto primitives against OpenSSL in the same binary. Each pair runs the
// same work; the summary lines give our speed as a multiple of OpenSSL's.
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
#include "fastest_report.hpp"

namespace {

std::vector<uint8_t> buffer(std::size_t n) {
  std::vector<uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 131 + 7);
  return b;
}

const uint8_t kKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const uint8_t kIv[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

// ---- hashes -----------------------------------------------------------------

void BM_keccak256(benchmark::State& st) {
  const auto data = buffer(static_cast<std::size_t>(st.range(0)));
  for (auto _ : st) {
    ciphra::MDigest d = ciphra::keccak256::digest(data.data(), data.size());
    benchmark::DoNotOptimize(d);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}

// The portable permutation, for processors without BMI1/BMI2.
void BM_keccak256_portable(benchmark::State& st) {
  ciphra::cpu::forcePortable(true);
  BM_keccak256(st);
  ciphra::cpu::forcePortable(false);
}

// Proof-of-work trials: a 56-byte prefix absorbed once, then four 8-byte
// nonces finished from it per call (64 bytes each, as the one-shot case).
void BM_keccak256_four_nonces(benchmark::State& st) {
  const auto prefix = buffer(56);
  ciphra::KeccakContext ctx;
  ciphra::init(ctx);
  ciphra::update(ctx, prefix.data(), prefix.size());
  uint8_t nonces[4][8] = {};
  const uint8_t* const tails[4] = {nonces[0], nonces[1], nonces[2], nonces[3]};
  ciphra::MDigest out[4];
  uint64_t n = 0;
  for (auto _ : st) {
    for (auto& nonce : nonces) std::memcpy(nonce, &++n, 8);
    ciphra::finishFour(ctx, tails, 8, out);
    benchmark::DoNotOptimize(out);
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()) * 4);
}

// The same where the processor has AVX-512VL as well: the AVX2 form.
void BM_keccak256_four_nonces_avx2(benchmark::State& st) {
  ciphra::cpu::forceNoAvx512(true);
  BM_keccak256_four_nonces(st);
  ciphra::cpu::forceNoAvx512(false);
}

void evpHash(benchmark::State& st, const char* name) {
  const auto data = buffer(static_cast<std::size_t>(st.range(0)));
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  uint8_t out[32];
  unsigned len = 0;
  for (auto _ : st) {
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, data.data(), data.size());
    EVP_DigestFinal_ex(ctx, out, &len);
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}

void BM_openssl_sha3_256(benchmark::State& st) { evpHash(st, "SHA3-256"); }
void BM_openssl_sha256(benchmark::State& st) { evpHash(st, "SHA256"); }

void BM_sha256(benchmark::State& st) {
  const auto data = buffer(static_cast<std::size_t>(st.range(0)));
  for (auto _ : st) {
    ciphra::MDigest d = ciphra::sha256::digest(data.data(), data.size());
    benchmark::DoNotOptimize(d);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}

// ---- AES --------------------------------------------------------------------

void BM_aes256ctr(benchmark::State& st) {
  const auto n = static_cast<std::size_t>(st.range(0));
  auto data = buffer(n);
  ciphra::CTR256 ctr{};
  ciphra::init(ctr, toolbin::ByteView(kKey, 32), toolbin::ByteView(kIv, 16));
  for (auto _ : st) {
    ciphra::encrypt(ctr, data.data(), data.data(), n);
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}

void BM_openssl_aes256ctr(benchmark::State& st) {
  const auto n = static_cast<std::size_t>(st.range(0));
  auto data = buffer(n);
  EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, c, nullptr, kKey, kIv);
  int len = 0;
  for (auto _ : st) {
    EVP_EncryptUpdate(ctx, data.data(), &len, data.data(), static_cast<int>(n));
    benchmark::ClobberMemory();
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(c);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}

// One message per iteration: set-up with key and IV, encrypt, tag.
void BM_aes256gcm(benchmark::State& st) {
  const auto n = static_cast<std::size_t>(st.range(0));
  auto data = buffer(n);
  uint8_t tag[16];
  ciphra::GCM g;
  for (auto _ : st) {
    ciphra::init(g, toolbin::ByteView(kKey, 32), toolbin::ByteView(kIv, 12));
    ciphra::encrypt(g, data, data);
    ciphra::getTag(g, tag);
    benchmark::DoNotOptimize(tag);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}

void BM_openssl_aes256gcm(benchmark::State& st) {
  const auto n = static_cast<std::size_t>(st.range(0));
  auto data = buffer(n);
  uint8_t tag[16];
  EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  for (auto _ : st) {
    EVP_EncryptInit_ex(ctx, c, nullptr, kKey, kIv);
    EVP_EncryptUpdate(ctx, data.data(), &len, data.data(), static_cast<int>(n));
    EVP_EncryptFinal_ex(ctx, data.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
    benchmark::DoNotOptimize(tag);
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(c);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}

// ---- PBKDF2 -----------------------------------------------------------------

constexpr int kPbkdf2Iterations = 65356;  // what the key-from-password RPC uses

void BM_pbkdf2(benchmark::State& st) {
  uint8_t out[32];
  for (auto _ : st) {
    ciphra::HMAC ctx{};
    benchmark::DoNotOptimize(ciphra::pbkdf2(ctx, "correct horse battery staple", "", kPbkdf2Iterations, out));
  }
}

void BM_openssl_pbkdf2(benchmark::State& st) {
  uint8_t out[32];
  const char pw[] = "correct horse battery staple";
  for (auto _ : st) {
    benchmark::DoNotOptimize(PKCS5_PBKDF2_HMAC(pw, sizeof pw - 1, reinterpret_cast<const uint8_t*>(""), 0,
                                               kPbkdf2Iterations, EVP_sha256(), 32, out));
  }
}

FASTEST_BENCH(BM_keccak256)->Arg(64)->Arg(1024)->Arg(16384);
FASTEST_BENCH(BM_keccak256_portable)->Arg(64)->Arg(1024)->Arg(16384);
FASTEST_BENCH(BM_keccak256_four_nonces);
FASTEST_BENCH(BM_keccak256_four_nonces_avx2);
FASTEST_BENCH(BM_openssl_sha3_256)->Arg(64)->Arg(1024)->Arg(16384);
FASTEST_BENCH(BM_sha256)->Arg(64)->Arg(1024)->Arg(16384);
FASTEST_BENCH(BM_openssl_sha256)->Arg(64)->Arg(1024)->Arg(16384);
FASTEST_BENCH(BM_aes256ctr)->Arg(1024)->Arg(16384);
FASTEST_BENCH(BM_openssl_aes256ctr)->Arg(1024)->Arg(16384);
FASTEST_BENCH(BM_aes256gcm)->Arg(1024)->Arg(16384);
FASTEST_BENCH(BM_openssl_aes256gcm)->Arg(1024)->Arg(16384);
FASTEST_BENCH(BM_pbkdf2)->Unit(benchmark::kMillisecond);
FASTEST_BENCH(BM_openssl_pbkdf2)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchsupport::Fastest rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  std::printf("\n");  // the console reporter leaves a colour reset at the start of the next line
  rec.goal("keccak256_64_vs_openssl_sha3", "BM_keccak256/64", "BM_openssl_sha3_256/64", 1.05);
  rec.goal("keccak256_1k_vs_openssl_sha3", "BM_keccak256/1024", "BM_openssl_sha3_256/1024", 0.95);
  rec.goal("keccak256_16k_vs_openssl_sha3", "BM_keccak256/16384", "BM_openssl_sha3_256/16384", 0.95);
  // Nonces per second against one-shot digests of 64 bytes per second.
  rec.goal("keccak256_nonces_vs_oneshot_64", "BM_keccak256_four_nonces", "BM_keccak256/64", 2.0, 4.0);
  rec.goal("keccak256_nonces_avx2_vs_oneshot_64", "BM_keccak256_four_nonces_avx2", "BM_keccak256/64", 2.0, 4.0);
  rec.goal("sha256_64_vs_openssl", "BM_sha256/64", "BM_openssl_sha256/64", 0.9);
  rec.goal("sha256_1k_vs_openssl", "BM_sha256/1024", "BM_openssl_sha256/1024", 0.9);
  rec.goal("sha256_16k_vs_openssl", "BM_sha256/16384", "BM_openssl_sha256/16384", 0.9);
  rec.goal("aes256ctr_1k_vs_openssl", "BM_aes256ctr/1024", "BM_openssl_aes256ctr/1024", 0.8);
  rec.goal("aes256ctr_16k_vs_openssl", "BM_aes256ctr/16384", "BM_openssl_aes256ctr/16384", 0.8);
  rec.goal("aes256gcm_1k_vs_openssl", "BM_aes256gcm/1024", "BM_openssl_aes256gcm/1024", 0.8);
  rec.goal("aes256gcm_16k_vs_openssl", "BM_aes256gcm/16384", "BM_openssl_aes256gcm/16384", 0.8);
  rec.goal("pbkdf2_65356_vs_openssl", "BM_pbkdf2", "BM_openssl_pbkdf2", 0.9);
  benchmark::Shutdown();
  return 0;
}
