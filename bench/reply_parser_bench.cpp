// Throughput of the HTTP reply parser on a 64 MiB JSON body in each transfer form (a
// Content-Length body, chunks of 16 KiB, gzip), fed in received pieces of 64 KiB as the
// client reads them; and URL parsing and Location resolution, per call. Bytes per second count
// the bytes fed (for gzip, the compressed bytes; the decoded body is 64 MiB either way).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "net/gzip.h"
#include "net/http_reply.h"
#include "net/url.h"

namespace {

constexpr std::size_t kBodyBytes = std::size_t{64} << 20;
constexpr std::size_t kPiece = std::size_t{64} << 10;

// A JSON body of `size` bytes: a sealed reply's shape with a base64-like text.
std::string jsonBody(std::size_t size) {
  static constexpr std::string_view kHead = R"({"code":200,"message":"ok","data":{"data":")";
  static constexpr std::string_view kTail = R"(","time":"18c2a3b4d5e6f708"}})";
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string body(kHead);
  body.reserve(size);
  std::uint32_t state = 12345;
  while (body.size() < size - kTail.size()) {
    state = state * 1103515245 + 12345;
    body.push_back(kAlphabet[(state >> 16) & 63]);
  }
  body += kTail;
  return body;
}

std::string lengthReply(std::string_view body, std::string_view extra = "") {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + std::string(extra) +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

std::string chunkedReply(std::string_view body, std::size_t chunk) {
  std::string out =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  char size[32];
  for (std::size_t at = 0; at < body.size(); at += chunk) {
    std::string_view part = body.substr(at, chunk);
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    out += size;
    out += part;
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

void parseInPieces(benchmark::State& state, const std::string& reply) {
  for (auto _ : state) {
    http::ReplyParser parser;
    for (std::size_t at = 0; at < reply.size(); at += kPiece) {
      parser.feed(std::string_view(reply).substr(at, kPiece));
    }
    parser.finish();
    if (!parser.complete() || parser.body().size() != kBodyBytes) state.SkipWithError("bad parse");
    benchmark::DoNotOptimize(parser.body().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply.size()));
}

void BM_ReplyLengthBody(benchmark::State& state) {
  parseInPieces(state, lengthReply(jsonBody(kBodyBytes)));
}

void BM_ReplyChunkedBody(benchmark::State& state) {
  parseInPieces(state, chunkedReply(jsonBody(kBodyBytes), 16 << 10));
}

void BM_ReplyGzipBody(benchmark::State& state) {
  parseInPieces(
      state, lengthReply(gzip::compress(jsonBody(kBodyBytes)).value, "Content-Encoding: gzip\r\n"));
}

constexpr std::string_view kUrls[] = {
    "http://127.0.0.1:8080/v1/auth/login/device",
    "http://user:pw@login.example.com:8443/v1/auth/login/device?next=%2Fhome&x=1#frag",
    "http://[::1]:8080/p/a/t/h?q",
    "HTTP://Example.COM/",
};

void BM_ParseHttpUrl(benchmark::State& state) {
  for (auto _ : state) {
    for (std::string_view url : kUrls) {
      Result<url::HttpUrl> parsed = url::parseHttpUrl(url);
      benchmark::DoNotOptimize(parsed.value);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * std::size(kUrls)));
}

void BM_ResolveReference(benchmark::State& state) {
  constexpr std::string_view kBase = "http://127.0.0.1:8080/v1/auth/login/device?q#f";
  constexpr std::string_view kReferences[] = {
      "/v2/login", "next", "../../x?a=1", "//[::1]:9/p", "http://h/./a/../b", "?r", ""};
  for (auto _ : state) {
    for (std::string_view reference : kReferences) {
      std::string resolved = url::resolveReference(kBase, reference);
      benchmark::DoNotOptimize(resolved.data());
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * std::size(kReferences)));
}

BENCHMARK(BM_ReplyLengthBody)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReplyChunkedBody)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReplyGzipBody)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ParseHttpUrl);
BENCHMARK(BM_ResolveReference);

}  // namespace
