// envelope_cipher: seals and opens envelopes by hand, for people who implement or debug
// the server side. The shared secret comes from the environment only, never from the
// command line, and is never printed. Every failure prints one line on standard error
// and exits with status 1.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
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
  envelope_cipher --version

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

Error sealCommand(const Options& options) {
  Result<std::string> secret = secret::readSharedSecret();
  if (secret.error) return secret.error;
  Result<std::string> plain = file_io::readAll(STDIN_FILENO);
  if (plain.error) return plain.error.prefixed("cannot read standard input: ");
  Result<Sealed> sealed = options.time
                              ? aesEncryptWithNonce(plain.value, secret.value, *options.time)
                              : aesEncrypt(plain.value, secret.value);
  if (sealed.error) return sealed.error.prefixed("seal: ");
  std::string out = writeEnvelope({std::move(sealed.value.data), std::move(sealed.value.nonce)});
  out.push_back('\n');
  return writeAll(out);
}

Error openCommand(const Options& options) {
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

Error decodeBase64Command() {
  Result<std::string> text = file_io::readAll(STDIN_FILENO);
  if (text.error) return text.error.prefixed("cannot read standard input: ");
  Result<std::string> bytes = base64::decode(text.value);
  if (bytes.error) return bytes.error;
  return writeAll(bytes.value);
}

// An option that takes one value, given at most once.
void addValueOption(CLI::App& command, const std::string& name, std::optional<std::string>& slot) {
  command
      .add_option_function<std::string>(
          name, [&slot](const std::string& value) { slot = value; }, "")
      ->type_name("")
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

// The names of the options a command takes, for its "unexpected argument" line.
std::string optionNames(const CLI::App& command) {
  std::string names;
  for (const CLI::Option* option : command.get_options()) {
    if (option->get_name() == "--help") continue;
    names += ' ';
    names += option->get_name();
  }
  return names;
}

// The one-line description of a command line that does not parse. Arguments are never
// repeated in it: a stray word might be a secret typed by mistake.
std::string usageError(const CLI::ParseError& error, const CLI::App* command,
                       const std::vector<std::string_view>& args) {
  const std::string& what = error.what();
  if (command == nullptr) {
    if (args.empty()) return "missing command: seal, open or decode-base64 (see --help)";
    return "unknown command: expected seal, open or decode-base64 (see --help)";
  }
  for (const CLI::Option* option : command->get_options()) {
    const std::string name = option->get_name();
    if (!what.starts_with(name + ":")) continue;
    if (what.find("At Most 1") != std::string::npos) return "option " + name + " given twice";
    return "option " + name + " needs a value";
  }
  if (command->get_name() == "decode-base64")
    return "decode-base64 takes no arguments (see --help)";
  return "unexpected argument (this command takes" + optionNames(*command) + "; see --help)";
}

// Runs the command line; a usage error is returned as an Error of kind usage.
Error run(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h" || args[0] == "help")) {
    return writeAll(kHelp);
  }
  if (!args.empty() && args[0] == "--version") return writeAll("envelope_cipher " DLT_VERSION "\n");

  CLI::App program("envelope_cipher", "envelope_cipher");
  program.set_help_flag();
  program.require_subcommand(1);
  Options options;
  CLI::App* seal = program.add_subcommand("seal");
  CLI::App* open = program.add_subcommand("open");
  CLI::App* decode = program.add_subcommand("decode-base64");
  for (CLI::App* command : {seal, open, decode}) {
    command->set_help_flag();
    command->allow_extras(false);
    command->fallthrough(false);
  }
  addValueOption(*seal, "--time", options.time);
  addValueOption(*open, "--time", options.time);
  addValueOption(*open, "--data", options.data);
  addValueOption(*open, "--data-file", options.dataFile);
  try {
    program.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    const CLI::App* command = nullptr;
    for (const CLI::App* candidate : {seal, open, decode}) {
      if (candidate->parsed()) command = candidate;
    }
    return Error(ErrorKind::usage, usageError(error, command, args));
  }
  if (seal->parsed()) return sealCommand(options);
  if (open->parsed()) return openCommand(options);
  return decodeBase64Command();
}

}  // namespace

int main(int argc, char** argv) {
  Error error;
  try {
    error = run(argc, argv);
  } catch (const std::bad_alloc&) {
    error = Error(ErrorKind::memory, "out of memory");
  }
  if (!error) return 0;
  std::string line = "envelope_cipher: " + error.message() + "\n";
  const ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  static_cast<void>(ignored);
  return 1;
}
