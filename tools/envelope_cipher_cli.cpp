// envelope_cipher: seals and opens envelopes by hand, for people who implement or debug
// the server side. The shared secret comes from the environment only, never from the
// command line, and is never printed. Every failure prints one line on standard error
// and exits with status 1.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "scripts/envelope_cipher.h"
#include "scripts/shared_secret.h"
#include "sys/file_io.h"
#include "text/base64.h"
#include "text/utf8.h"

namespace {

constexpr std::string_view kHelp = R"(usage:
  envelope_cipher seal [--time NONCE]
  envelope_cipher open
  envelope_cipher open --data BASE64 --time NONCE
  envelope_cipher open --data-file PATH --time NONCE
  envelope_cipher decode-base64
  envelope_cipher --help

seal           reads a plaintext on standard input and prints the envelope
               {"data":"<base64 ciphertext>","time":"<nonce text>"} and a line feed.
               The nonce text is the wall clock in nanoseconds since 1970 in lowercase
               hexadecimal, or NONCE as given with --time (reproducible output).
open           reads an envelope JSON on standard input, or takes its two members from
               --data (or the file named by --data-file) and --time, and prints the
               plaintext exactly, without a line feed of its own. A plaintext that is not
               UTF-8 text is refused: that is how a wrong secret or nonce text shows.
decode-base64  reads base64 text on standard input and writes the bytes it stands for,
               with the client's decoding rules and error offsets.

The shared secret is read from DEVICE_LOGIN_SECRET or, when that is unset or empty, from
the file named by DEVICE_LOGIN_SECRET_FILE (without one trailing line break).

Cipher: key = SHA-256(secret); IV = first 16 bytes of SHA-256(lowercase hex of
MD5(nonce text), then secret); AES-256-CBC with PKCS#7 padding; standard base64.

Exit status: 0 on success; 1 with one line on standard error on any failure.
)";

Result<std::string> readFile(const std::string& path) {
  Result<std::string> content = file_io::readFile(path.c_str());
  if (content.error) return content.error.prefixed(path + ": ");
  return content;
}

Error writeAll(std::string_view bytes) {
  if (Error error = file_io::writeAll(STDOUT_FILENO, bytes)) {
    return error.prefixed("cannot write the output: ");
  }
  return Error();
}

bool isUtf8(std::string_view text) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080u;
  for (std::size_t i = 0; i < text.size();) {
    // ASCII eight bytes at a time: plaintexts here are mostly JSON text.
    std::uint64_t word;
    if (text.size() - i >= sizeof word) {
      std::memcpy(&word, text.data() + i, sizeof word);
      if ((word & kHighBits) == 0) {
        i += sizeof word;
        continue;
      }
    }
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const utf8::Decoded decoded = utf8::decode(text.substr(i));
    if (decoded.length == 1) return false;
    i += decoded.length;
  }
  return true;
}

struct Options {
  std::optional<std::string> time;
  std::optional<std::string> data;
  std::optional<std::string> dataFile;
};

// Parses "--name VALUE" and "--name=VALUE" for the options that `allowed` lists.
Result<Options> parseOptions(const std::vector<std::string_view>& args,
                             std::initializer_list<std::string_view> allowed) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    std::string_view name = arg.substr(0, arg.find('='));
    bool known = false;
    for (std::string_view a : allowed) known = known || a == name;
    if (!known) {
      // Arguments are not repeated: a stray word might be a secret typed by mistake.
      std::string message = "unexpected argument (this command takes";
      for (std::string_view a : allowed) message.append(" ").append(a);
      return Error(ErrorKind::usage, message + "; see --help)");
    }
    std::string value;
    if (name.size() < arg.size()) {
      value = arg.substr(name.size() + 1);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return Error(ErrorKind::usage, "option " + std::string(name) + " needs a value");
    }
    auto& slot = name == "--time"   ? options.time
                 : name == "--data" ? options.data
                                    : options.dataFile;
    if (slot) return Error(ErrorKind::usage, "option " + std::string(name) + " given twice");
    slot = std::move(value);
  }
  return options;
}

Error sealCommand(const std::vector<std::string_view>& args) {
  Result<Options> options = parseOptions(args, {"--time"});
  if (options.error) return options.error;
  Result<std::string> secret = secret::readSharedSecret();
  if (secret.error) return secret.error;
  Result<std::string> plain = file_io::readAll(STDIN_FILENO);
  if (plain.error) return plain.error.prefixed("cannot read standard input: ");
  Result<Sealed> sealed = options.value.time
                              ? aesEncryptWithNonce(plain.value, secret.value, *options.value.time)
                              : aesEncrypt(plain.value, secret.value);
  if (sealed.error) return sealed.error.prefixed("seal: ");
  std::string out = writeEnvelope({std::move(sealed.value.data), std::move(sealed.value.nonce)});
  out.push_back('\n');
  return writeAll(out);
}

Error openCommand(const std::vector<std::string_view>& args) {
  Result<Options> parsed = parseOptions(args, {"--time", "--data", "--data-file"});
  if (parsed.error) return parsed.error;
  const Options& options = parsed.value;
  if (options.data && options.dataFile)
    return Error(ErrorKind::usage, "give --data or --data-file, not both");
  const bool membersGiven = options.data || options.dataFile;
  if (membersGiven && !options.time) {
    return Error(ErrorKind::usage,
                 options.data ? "--data needs --time" : "--data-file needs --time");
  }
  if (!membersGiven && options.time)
    return Error(ErrorKind::usage, "--time needs --data or --data-file");

  Result<std::string> secret = secret::readSharedSecret();
  if (secret.error) return secret.error;

  // `data` and `time` view the option texts, the data file or the envelope read.
  std::string_view data;
  std::string_view time;
  Result<std::string> dataFile;
  Result<Envelope> envelope;
  if (options.dataFile) {
    dataFile = readFile(*options.dataFile);
    if (dataFile.error) return dataFile.error.prefixed("cannot read --data-file ");
    data = dataFile.value;
    time = *options.time;
  } else if (options.data) {
    data = *options.data;
    time = *options.time;
  } else {
    Result<std::string> json = file_io::readAll(STDIN_FILENO);
    if (json.error) return json.error.prefixed("cannot read standard input: ");
    envelope = readEnvelope(json.value);
    if (envelope.error) return envelope.error.prefixed("the input is not an envelope: ");
    data = envelope.value.Data;
    time = envelope.value.Time;
  }

  Result<std::string> plain = aesDecrypt(data, secret.value, time);
  if (plain.error) {
    Error error = plain.error.prefixed("open: ");
    // A padding that does not fit is how a wrong secret or nonce text usually shows.
    if (error.kind() == ErrorKind::crypto && error.message().ends_with("UnPadding error")) {
      return Error(error.kind(), error.message() + " (wrong secret or nonce text?)");
    }
    return error;
  }
  if (!isUtf8(plain.value)) {
    return Error(ErrorKind::crypto,
                 "open: the plaintext is not UTF-8 text (wrong secret or nonce text?)");
  }
  return writeAll(plain.value);
}

Error decodeBase64Command(const std::vector<std::string_view>& args) {
  if (!args.empty())
    return Error(ErrorKind::usage, "decode-base64 takes no arguments (see --help)");
  Result<std::string> text = file_io::readAll(STDIN_FILENO);
  if (text.error) return text.error.prefixed("cannot read standard input: ");
  Result<std::string> bytes = base64::decode(text.value);
  if (bytes.error) return bytes.error;
  return writeAll(bytes.value);
}

Error run(const std::vector<std::string_view>& args) {
  if (args.empty())
    return Error(ErrorKind::usage, "missing command: seal, open or decode-base64 (see --help)");
  const std::string_view command = args[0];
  const std::vector<std::string_view> rest(args.begin() + 1, args.end());
  if (command == "--help" || command == "-h" || command == "help") {
    return writeAll(kHelp);
  }
  if (command == "seal") return sealCommand(rest);
  if (command == "open") return openCommand(rest);
  if (command == "decode-base64") return decodeBase64Command(rest);
  return Error(ErrorKind::usage,
               "unknown command: expected seal, open or decode-base64 (see --help)");
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  Error error = run(args);
  if (!error) return 0;
  std::string line = "envelope_cipher: " + error.message() + "\n";
  const ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  static_cast<void>(ignored);
  return 1;
}
