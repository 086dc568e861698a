// device_login_server: a stand-in for the token server's device-login endpoint, so that the
// test client can run on one machine. It takes the client's sealed login request, checks its
// three headers, opens the envelope with the shared secret and answers in the chosen reply
// form. The secret comes from DEVICE_LOGIN_SECRET or DEVICE_LOGIN_SECRET_FILE and is never
// logged; tokens are random per request and not logged either.
#include <httplib.h>
#include <pthread.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/result.h"
#include "net/gzip.h"
#include "scripts/envelope_cipher.h"
#include "scripts/shared_secret.h"
#include "text/json_reader.h"
#include "text/json_writer.h"

namespace {

constexpr std::string_view kLoginPath = "/v1/auth/login/device";
constexpr std::string_view kUsage =
    "usage: device_login_server [--port N] [--reply sealed|unsealed|refused] [--gzip]\n"
    "                           [--redirect N] [--reply-file PATH] [--help]\n"
    "\n"
    "Serves POST /v1/auth/login/device on 127.0.0.1 (port 8080 unless --port is given).\n"
    "The shared secret comes from DEVICE_LOGIN_SECRET, or from the file named by\n"
    "DEVICE_LOGIN_SECRET_FILE (without one trailing line break).\n"
    "\n"
    "  --port N        listen on port N (1-65535)\n"
    "  --reply FORM    sealed: code 200, data is an envelope sealing {\"token\":...} (default)\n"
    "                  unsealed: code 200, data is {\"time\":<unix seconds>,\"token\":...}\n"
    "                  refused: code 403 with a message\n"
    "  --gzip          gzip-encode replies to requests that accept gzip\n"
    "  --redirect N    answer the first N requests of a login with 307 redirects to the same\n"
    "                  path (with a counter in the query), so the POST body is sent again\n"
    "  --reply-file PATH  answer every valid login with status 200 and the bytes of PATH,\n"
    "                  read once at start (large replies for benchmarks and experiments)\n"
    "  --help          show this text\n"
    "\n"
    "One line per request goes to standard error. SIGINT or SIGTERM stops the server.\n";

enum class ReplyForm { kSealed, kUnsealed, kRefused };

struct Settings {
  int port = 8080;
  ReplyForm form = ReplyForm::kSealed;
  bool gzip = false;
  int redirects = 0;
  bool help = false;
  std::string replyFile;   // empty: replies are made per request in `form`
  std::string fixedReply;  // the content of replyFile
};

Result<int> parseCount(std::string_view text, int low, int high) {
  int value = 0;
  auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (failure != std::errc() || end != text.data() + text.size() || value < low || value > high) {
    return Error(ErrorKind::usage, "expected a number from " + std::to_string(low) + " to " +
                                       std::to_string(high) + ", got \"" + std::string(text) +
                                       "\"");
  }
  return value;
}

Result<Settings> parseArguments(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    std::string_view option = argv[i];
    auto value = [&]() -> Result<std::string_view> {
      if (i + 1 >= argc) return Error(ErrorKind::usage, std::string(option) + " needs a value");
      return std::string_view(argv[++i]);
    };
    if (option == "--help" || option == "-h") {
      settings.help = true;
    } else if (option == "--gzip") {
      settings.gzip = true;
    } else if (option == "--port" || option == "--redirect") {
      Result<std::string_view> text = value();
      if (!text.ok()) return text.error;
      Result<int> number =
          option == "--port" ? parseCount(text.value, 1, 65535) : parseCount(text.value, 0, 1000);
      if (!number.ok())
        return Error(ErrorKind::usage, std::string(option) + ": " + number.error.message());
      (option == "--port" ? settings.port : settings.redirects) = number.value;
    } else if (option == "--reply-file") {
      Result<std::string_view> text = value();
      if (!text.ok()) return text.error;
      settings.replyFile = std::string(text.value);
    } else if (option == "--reply") {
      Result<std::string_view> text = value();
      if (!text.ok()) return text.error;
      if (text.value == "sealed") {
        settings.form = ReplyForm::kSealed;
      } else if (text.value == "unsealed") {
        settings.form = ReplyForm::kUnsealed;
      } else if (text.value == "refused") {
        settings.form = ReplyForm::kRefused;
      } else {
        return Error(ErrorKind::usage, "--reply: expected sealed, unsealed or refused, got \"" +
                                           std::string(text.value) + "\"");
      }
    } else {
      return Error(ErrorKind::usage, "unknown option \"" + std::string(option) + "\"");
    }
  }
  return settings;
}

// One line on standard error, written at once so that lines from parallel requests never mix.
void logLine(std::string line) {
  line += '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

// What the server answers to one request, and the log line's note about it.
struct Answer {
  int status = 200;
  std::string body;
  std::string location;  // for redirects
  std::string note;
  const std::string* fixedBody = nullptr;  // sent instead of `body`, without a copy
};

Answer refusal(int code, std::string_view message) {
  std::string body = "{\"code\":" + std::to_string(code) + ",\"message\":";
  json::appendString(body, message);
  body += "}";
  return Answer{code, std::move(body), "", "refused: " + std::string(message)};
}

// A fresh random token: 32 lowercase hexadecimal digits.
Result<std::string> newToken() {
  unsigned char bytes[16];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    return Error(ErrorKind::io, std::string("getrandom: ") + std::strerror(errno));
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string token;
  for (unsigned char byte : bytes) {
    token += kDigits[byte >> 4];
    token += kDigits[byte & 15];
  }
  return token;
}

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Checks that `plaintext` is a login payload: a JSON object with a non-empty "identifier".
Error checkLoginPayload(std::string_view plaintext) {
  std::size_t first = 0;
  while (first < plaintext.size() && isBlank(plaintext[first])) ++first;
  if (json::validate(plaintext) || first == plaintext.size() || plaintext[first] != '{') {
    return Error(ErrorKind::json, "sealed payload is not a JSON object (wrong shared secret?)");
  }
  std::string identifier;
  if (Error error = json::readRecord(plaintext, {{"identifier", &identifier}})) {
    return Error(ErrorKind::json, "login payload: " + error.message());
  }
  if (identifier.empty()) return Error(ErrorKind::json, "login payload has no identifier");
  return Error();
}

// Which redirect of a login this request is: the counter in its query, 0 without one.
int redirectCounter(const httplib::Request& request) {
  if (!request.has_param("redirect")) return 0;
  Result<int> counter = parseCount(request.get_param_value("redirect"), 0, 1000);
  return counter.ok() ? counter.value : 0;
}

Answer answerLogin(const httplib::Request& request, const Settings& settings,
                   std::string_view secret) {
  int counter = redirectCounter(request);
  if (counter < settings.redirects) {
    return Answer{
        307, "", std::string(kLoginPath) + "?redirect=" + std::to_string(counter + 1),
        "redirect " + std::to_string(counter + 1) + " of " + std::to_string(settings.redirects)};
  }
  struct Expected {
    const char* name;
    const char* value;
  };
  for (Expected header : {Expected{"Content-Type", "application/json"},
                          Expected{"Login-Type", "device"}, Expected{"X-App-Id", "test-script"}}) {
    if (request.get_header_value_count(header.name) != 1 ||
        request.get_header_value(header.name) != header.value) {
      return refusal(400,
                     std::string("header ") + header.name + " must be \"" + header.value + "\"");
    }
  }
  Result<Envelope> envelope = readEnvelope(request.body);
  if (!envelope.ok()) {
    return refusal(400, "request body is not an envelope: " + envelope.error.message());
  }
  Result<std::string> plaintext = aesDecrypt(envelope.value.Data, secret, envelope.value.Time);
  if (!plaintext.ok()) {
    return refusal(401,
                   "envelope does not open under the shared secret: " + plaintext.error.message());
  }
  if (Error error = checkLoginPayload(plaintext.value)) return refusal(401, error.message());

  if (!settings.replyFile.empty()) {
    Answer answer{200, "", "", "fixed reply from " + settings.replyFile};
    answer.fixedBody = &settings.fixedReply;
    return answer;
  }
  if (settings.form == ReplyForm::kRefused) return refusal(403, "device login refused");
  Result<std::string> token = newToken();
  if (!token.ok()) return refusal(500, token.error.message());
  std::string body = R"({"code":200,"message":"ok","data":)";
  if (settings.form == ReplyForm::kUnsealed) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    body += "{\"time\":" + std::to_string(seconds.count()) + ",\"token\":";
    json::appendString(body, token.value);
    body += "}}";
    return Answer{200, std::move(body), "", "token issued, unsealed"};
  }
  Result<Sealed> sealed = aesEncrypt(json::writeObject({{"token", token.value}}), secret);
  if (!sealed.ok()) return refusal(500, "sealing the reply failed: " + sealed.error.message());
  body += writeEnvelope(Envelope{std::move(sealed.value.data), std::move(sealed.value.nonce)});
  body += "}";
  return Answer{200, std::move(body), "", "token issued, sealed"};
}

bool acceptsGzip(const httplib::Request& request) {
  std::string accepted = request.get_header_value("Accept-Encoding");
  for (char& c : accepted) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return accepted.find("gzip") != std::string::npos;
}

// Sends `answer`. The body's content type carries a charset parameter: the library then leaves
// the body alone, and gzip is applied here, only when asked for and accepted.
void respond(const httplib::Request& request, httplib::Response& response, Answer& answer,
             bool gzip) {
  response.status = answer.status;
  if (!answer.location.empty()) response.set_header("Location", answer.location);
  constexpr const char* kJson = "application/json; charset=utf-8";
  if (answer.fixedBody != nullptr) {
    const std::string* fixed = answer.fixedBody;
    response.set_content_provider(
        fixed->size(), kJson,
        [fixed](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          return sink.write(fixed->data() + offset, std::min(length, fixed->size() - offset));
        });
    return;
  }
  if (gzip && !answer.body.empty() && acceptsGzip(request)) {
    Result<std::string> compressed = gzip::compress(answer.body);
    if (compressed.ok()) {
      response.set_header("Content-Encoding", "gzip");
      response.set_content(compressed.value, kJson);
      answer.note += ", gzip";
      return;
    }
  }
  if (!answer.body.empty()) response.set_content(answer.body, kJson);
}

std::string describe(const httplib::Request& request) {
  std::string target = request.method + " " + request.path;
  if (!request.params.empty()) {
    char separator = '?';
    for (const auto& [name, value] : request.params) {
      target += separator + name + "=" + value;
      separator = '&';
    }
  }
  return target;
}

// SIGINT and SIGTERM, blocked in every thread and taken by the stopper's own thread.
sigset_t stopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

// Stops the server when SIGINT or SIGTERM arrives, also when it arrives before the server has
// started serving. Construct it after blocking stopSignals() and call served() once the
// server's serving loop has returned; the destructor ends the thread in every case.
class StopOnSignal {
 public:
  explicit StopOnSignal(httplib::Server& server)
      : thread_([this, &server] {
          sigset_t signals = stopSignals();
          int received = 0;
          sigwait(&signals, &received);
          signalled_ = true;
          while (!served_) {
            if (server.is_running()) {
              server.stop();
              return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }) {}
  StopOnSignal(const StopOnSignal&) = delete;
  StopOnSignal& operator=(const StopOnSignal&) = delete;
  ~StopOnSignal() {
    served_ = true;
    if (!signalled_) pthread_kill(thread_.native_handle(), SIGTERM);  // ends its wait
    thread_.join();
  }

 private:
  std::atomic<bool> signalled_{false};
  std::atomic<bool> served_{false};
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  Result<Settings> settings = parseArguments(argc, argv);
  if (!settings.ok()) {
    logLine("device_login_server: " + settings.error.message() + "\n\n" + std::string(kUsage));
    return 2;
  }
  if (settings.value.help) {
    std::string_view usage = kUsage;
    [[maybe_unused]] ssize_t ignored = ::write(STDOUT_FILENO, usage.data(), usage.size());
    return 0;
  }
  if (!settings.value.replyFile.empty()) {
    std::ifstream file(settings.value.replyFile, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    if (!file) {
      logLine("device_login_server: cannot read --reply-file " + settings.value.replyFile);
      return 1;
    }
    settings.value.fixedReply = std::move(content).str();
  }
  Result<std::string> secret = secret::readSharedSecret();
  if (!secret.ok()) {
    logLine("device_login_server: " + secret.error.message());
    return 1;
  }

  // Stop signals are taken by one waiting thread; every other thread inherits the block.
  sigset_t blocked = stopSignals();
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  httplib::Server server;
  const Settings& options = settings.value;
  const std::string& key = secret.value;
  server.Post(std::string(kLoginPath), [&options, &key](const httplib::Request& request,
                                                        httplib::Response& response) {
    Answer answer;
    try {
      answer = answerLogin(request, options, key);
    } catch (const std::exception& failure) {
      answer = refusal(500, std::string("internal error: ") + failure.what());
    }
    respond(request, response, answer, options.gzip);
    logLine(describe(request) + " " + std::to_string(answer.status) + " " + answer.note);
  });
  // Address reuse only: the library's default also sets SO_REUSEPORT, which would let a
  // second server share the port silently instead of failing to start.
  server.set_socket_options([](int socket) {
    int on = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  });
  server.set_logger([](const httplib::Request& request, const httplib::Response& response) {
    if (request.method == "POST" && request.path == kLoginPath) return;  // logged above
    logLine(describe(request) + " " + std::to_string(response.status) + " no such endpoint");
  });

  if (!server.bind_to_port("127.0.0.1", options.port)) {
    logLine("device_login_server: cannot listen on 127.0.0.1:" + std::to_string(options.port) +
            ": " + std::strerror(errno));
    return 1;
  }
  logLine("device_login_server: listening on 127.0.0.1:" + std::to_string(options.port));
  bool served;
  {
    StopOnSignal stopper(server);
    served = server.listen_after_bind();
  }
  logLine("device_login_server: stopped");
  return served ? 0 : 1;
}
