// Throughput of the envelope cipher's parts. Sizes are those of the input: the base64
// text for decoding and opening (64 B, 64 KiB and 64 MiB of text, that is 48 B, 48 KiB
// and 48 MiB of ciphertext), the plaintext for sealing and encoding.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>

#include "scripts/envelope_cipher.h"
#include "text/base64.h"

namespace {

constexpr const char* kSecret = "test-secret-20-chars";
constexpr const char* kNonce = "17979cfe3d85cd15";

std::string randomBytes(std::size_t size) {
  std::mt19937_64 generator(size);
  std::string bytes(size, '\0');
  for (char& b : bytes) b = static_cast<char>(generator());
  return bytes;
}

// Base64 text of `textSize` characters (a multiple of 64) over random whole blocks.
std::string cipherText(std::size_t textSize) {
  return base64::encode(randomBytes(textSize / 4 * 3));
}

void BM_Base64Decode(benchmark::State& state) {
  const std::string text = cipherText(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    Result<std::string> bytes = base64::decode(text);
    benchmark::DoNotOptimize(bytes.value.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// The same text broken into lines of 76 characters, as mail and PEM tools write it: every
// line break takes the decoder off its fast path once.
void BM_Base64DecodeWrapped(benchmark::State& state) {
  const std::string plain = cipherText(static_cast<std::size_t>(state.range(0)));
  std::string text;
  for (std::size_t at = 0; at < plain.size(); at += 76) {
    text.append(plain, at, 76);
    text += "\r\n";
  }
  for (auto _ : state) {
    Result<std::string> bytes = base64::decode(text);
    benchmark::DoNotOptimize(bytes.value.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_Base64Encode(benchmark::State& state) {
  const std::string bytes = randomBytes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::string text = base64::encode(bytes);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// Base64 decoding, AES-256-CBC and unpadding; the padding of random blocks may be refused,
// which costs the same.
void BM_AesDecrypt(benchmark::State& state) {
  const std::string text = cipherText(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    Result<std::string> plain = aesDecrypt(text, kSecret, kNonce);
    benchmark::DoNotOptimize(plain.value.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_AesEncrypt(benchmark::State& state) {
  const std::string plain = randomBytes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    Result<Sealed> sealed = aesEncryptWithNonce(plain, kSecret, kNonce);
    benchmark::DoNotOptimize(sealed.value.data.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

constexpr std::int64_t kSmall = 64;
constexpr std::int64_t kMedium = 64 << 10;
constexpr std::int64_t kLarge = 64 << 20;

BENCHMARK(BM_Base64Decode)
    ->Arg(kSmall)
    ->Arg(kMedium)
    ->Arg(kLarge)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_Base64DecodeWrapped)
    ->Arg(kSmall)
    ->Arg(kMedium)
    ->Arg(kLarge)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_Base64Encode)
    ->Arg(kSmall)
    ->Arg(kMedium)
    ->Arg(kLarge)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_AesDecrypt)
    ->Arg(kSmall)
    ->Arg(kMedium)
    ->Arg(kLarge)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_AesEncrypt)
    ->Arg(kSmall)
    ->Arg(kMedium)
    ->Arg(kLarge)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
