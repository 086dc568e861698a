// Throughput of the JSON reader on a reply whose data member is a sealed envelope with a
// large base64 ciphertext, at 1 MiB and 64 MiB: validation alone, reading the outer record
// (integer, text and raw field), and reading the envelope (two text fields) from the raw
// data. Bytes per second count the document read.
//
// PeakMemory is meant to run alone (--benchmark_filter=PeakMemory): it reports how far the
// process's peak resident size rose above its size at the start while building a 64 MiB
// body and reading the outer record (peak_rise_outer_MiB), then the envelope from its raw
// data (peak_rise_MiB), against the body's size and the size of the records' own strings.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "text/json_reader.h"

namespace {

// {"code":200,"message":"ok","data":{"data":"<base64>","time":"<nonce>"}} of about
// `size` bytes, built in place without intermediate copies.
std::string sealedReply(std::size_t size) {
  static constexpr std::string_view kHead = R"({"code":200,"message":"ok","data":{"data":")";
  static constexpr std::string_view kTail = R"(","time":"18c2a3b4d5e6f708"}})";
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::size_t base64 = (size - kHead.size() - kTail.size()) / 4 * 4;
  std::string body;
  body.reserve(kHead.size() + base64 + kTail.size());
  body += kHead;
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  for (std::size_t i = 0; i < base64; ++i) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    body += kAlphabet[(state >> 58) & 63];
  }
  body += kTail;
  return body;
}

struct OuterResponse {
  std::int64_t code = 0;
  std::string message;
  std::string_view data;
};

Error readOuter(std::string_view body, OuterResponse& outer) {
  return json::readRecord(
      body, {{"code", &outer.code}, {"message", &outer.message}, {"data", &outer.data}});
}

struct Envelope {
  std::string data;
  std::string time;
};

Error readEnvelope(std::string_view text, Envelope& envelope) {
  return json::readRecord(text, {{"data", &envelope.data}, {"time", &envelope.time}});
}

void BM_Validate(benchmark::State& state) {
  const std::string body = sealedReply(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    Error e = json::validate(body);
    benchmark::DoNotOptimize(e);
    if (e) state.SkipWithError(e.message().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_ReadOuterResponse(benchmark::State& state) {
  const std::string body = sealedReply(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    OuterResponse outer;
    Error e = readOuter(body, outer);
    benchmark::DoNotOptimize(outer);
    if (e || outer.code != 200) state.SkipWithError("reading the reply failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

// The envelope record is reused, so its text buffer is allocated once: this measures the
// reader. BM_ReadEnvelopeFresh reads into a new record each time, as a run does, and so
// also pays for the first touch of the new buffer's pages.
void BM_ReadEnvelope(benchmark::State& state) {
  const std::string body = sealedReply(static_cast<std::size_t>(state.range(0)));
  OuterResponse outer;
  if (readOuter(body, outer)) state.SkipWithError("reading the reply failed");
  Envelope envelope;
  for (auto _ : state) {
    Error e = readEnvelope(outer.data, envelope);
    benchmark::DoNotOptimize(envelope);
    if (e || envelope.time.empty()) state.SkipWithError("reading the envelope failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * outer.data.size()));
}

void BM_ReadEnvelopeFresh(benchmark::State& state) {
  const std::string body = sealedReply(static_cast<std::size_t>(state.range(0)));
  OuterResponse outer;
  if (readOuter(body, outer)) state.SkipWithError("reading the reply failed");
  for (auto _ : state) {
    Envelope envelope;
    Error e = readEnvelope(outer.data, envelope);
    benchmark::DoNotOptimize(envelope);
    if (e || envelope.time.empty()) state.SkipWithError("reading the envelope failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * outer.data.size()));
}

// Many small values of every kind: the per-token cost rather than the long-string scan.
void BM_ValidateSmallValues(benchmark::State& state) {
  std::string body = "[";
  while (body.size() < static_cast<std::size_t>(state.range(0))) {
    body += R"({"code":-12.5e3,"ok":true,"n":null,"s":"a\nb\u00e9c","a":[1,2,[]]},)";
  }
  body += "0]";
  for (auto _ : state) {
    Error e = json::validate(body);
    benchmark::DoNotOptimize(e);
    if (e) state.SkipWithError(e.message().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

std::int64_t residentBytes() {
  long pages = 0;
  long resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<std::int64_t>(resident) * sysconf(_SC_PAGESIZE);
}

std::int64_t peakResidentBytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::int64_t>(usage.ru_maxrss) * 1024;
}

void BM_PeakMemory(benchmark::State& state) {
  const std::int64_t start = residentBytes();
  std::int64_t bodySize = 0;
  std::int64_t recordStrings = 0;
  std::int64_t peakAfterOuter = 0;
  for (auto _ : state) {
    const std::string body = sealedReply(static_cast<std::size_t>(state.range(0)));
    OuterResponse outer;
    if (readOuter(body, outer)) state.SkipWithError("reading the reply failed");
    peakAfterOuter = peakResidentBytes();
    Envelope envelope;
    if (readEnvelope(outer.data, envelope)) state.SkipWithError("reading the envelope failed");
    bodySize = static_cast<std::int64_t>(body.size());
    recordStrings = static_cast<std::int64_t>(outer.message.capacity() + envelope.data.capacity() +
                                              envelope.time.capacity());
  }
  constexpr double kMiB = 1024.0 * 1024.0;
  const std::int64_t rise = peakResidentBytes() - start;
  state.counters["body_MiB"] = static_cast<double>(bodySize) / kMiB;
  state.counters["record_strings_MiB"] = static_cast<double>(recordStrings) / kMiB;
  state.counters["peak_rise_outer_MiB"] = static_cast<double>(peakAfterOuter - start) / kMiB;
  state.counters["peak_rise_MiB"] = static_cast<double>(rise) / kMiB;
  state.counters["peak_rise_per_body"] = static_cast<double>(rise) / static_cast<double>(bodySize);
}

constexpr std::int64_t kMiB = 1 << 20;

BENCHMARK(BM_Validate)->Arg(kMiB)->Arg(64 * kMiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadOuterResponse)->Arg(kMiB)->Arg(64 * kMiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadEnvelope)->Arg(kMiB)->Arg(64 * kMiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadEnvelopeFresh)->Arg(kMiB)->Arg(64 * kMiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ValidateSmallValues)->Arg(kMiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeakMemory)->Arg(64 * kMiB)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
