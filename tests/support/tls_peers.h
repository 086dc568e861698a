// Real TLS peers for end-to-end tests, made at test time in a scratch folder:
//   Certificates   a test CA, a second CA that nobody trusts, and server certificates made
//                  with certtool (GnuTLS): "good" (localhost, api.invalid, 127.0.0.1, ::1;
//                  valid for a year), "ending" (good's names, valid for 5 days),
//                  "wrong-name" (other.example, *.other.example, 10.1.2.3), "expired" (valid
//                  for one day in 2020), "untrusted" (good's names, signed by the second CA).
//   Nginx          nginx from Debian as the TLS server, in front of plain HTTP servers on
//                  loopback; one process (master_process off), killed with the test. A site
//                  may offer HTTP/2 by ALPN.
//   Nghttpx        nghttpx from Debian (nghttp2-proxy) in front of a plain HTTP server on
//                  loopback: HTTP/2 over TLS (h2 by ALPN, http/1.1 too) on one port and h2c
//                  with prior knowledge on another.
//   TunnelProxy    a scripted HTTP proxy: records each request head, answers CONNECT with
//                  a scripted status and, after a 2xx, relays bytes to a fixed upstream;
//                  passes other requests on to a plain HTTP server when given one.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/run_client.h"

namespace tls_peers {

// Runs a tool to its end with its output discarded; throws when it fails.
inline void runTool(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    throw std::runtime_error("failed: " + args[0] + " " + (args.size() > 1 ? args[1] : ""));
  }
}

inline void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A scratch folder, removed with everything in it at the end.
class ScratchFolder {
 public:
  ScratchFolder() {
    char name[] = "/tmp/device_login_tls_XXXXXX";
    if (::mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = name;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The CAs and server certificates (PEM) and the one server key, in `folder`.
class Certificates {
 public:
  explicit Certificates(const ScratchFolder& folder) : folder_(folder) {
    makeKey("ca.key");
    makeKey("other-ca.key");
    makeKey("server.key");
    makeCa("ca", "device-login test CA");
    makeCa("other-ca", "nobody's CA");
    const std::string goodNames =
        "dns_name = \"localhost\"\ndns_name = \"api.invalid\"\n"
        "ip_address = \"127.0.0.1\"\nip_address = \"::1\"\n";
    makeServer("good", "ca", "cn = \"localhost\"\n" + goodNames + "expiration_days = 365\n");
    makeServer("ending", "ca", "cn = \"localhost\"\n" + goodNames + "expiration_days = 5\n");
    makeServer("wrong-name", "ca",
               "cn = \"other.example\"\ndns_name = \"other.example\"\n"
               "dns_name = \"*.other.example\"\nip_address = \"10.1.2.3\"\n"
               "expiration_days = 2\n");
    makeServer("expired", "ca",
               "cn = \"localhost\"\n" + goodNames +
                   "activation_date = \"2020-01-01 00:00:00\"\n"
                   "expiration_date = \"2020-01-02 00:00:00\"\n");
    makeServer("untrusted", "other-ca",
               "cn = \"localhost\"\n" + goodNames + "expiration_days = 2\n");
  }

  std::string ca() const { return folder_.file("ca.pem"); }
  std::string otherCa() const { return folder_.file("other-ca.pem"); }
  std::string certificate(const std::string& name) const { return folder_.file(name + ".pem"); }
  std::string key() const { return folder_.file("server.key"); }

 private:
  void makeKey(const std::string& name) {
    runTool(
        {"certtool", "--generate-privkey", "--key-type=ecdsa", "--outfile", folder_.file(name)});
  }
  void makeCa(const std::string& name, const std::string& commonName) {
    std::string tmpl = folder_.file(name + ".tmpl");
    writeText(tmpl, "cn = \"" + commonName + "\"\nca\ncert_signing_key\nexpiration_days = 400\n");
    runTool({"certtool", "--generate-self-signed", "--load-privkey", folder_.file(name + ".key"),
             "--template", tmpl, "--outfile", folder_.file(name + ".pem")});
  }
  void makeServer(const std::string& name, const std::string& ca, const std::string& fields) {
    std::string tmpl = folder_.file(name + ".tmpl");
    writeText(tmpl, fields + "tls_www_server\nsigning_key\n");
    runTool({"certtool", "--generate-certificate", "--load-privkey", key(), "--load-ca-certificate",
             folder_.file(ca + ".pem"), "--load-ca-privkey", folder_.file(ca + ".key"),
             "--template", tmpl, "--outfile", folder_.file(name + ".pem")});
  }

  const ScratchFolder& folder_;
};

// True once something accepts connections on 127.0.0.1:`port`, waiting at most `bound`.
inline bool awaitListener(std::uint16_t port, std::chrono::milliseconds bound) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// One TLS site of nginx: a port, its certificate, and the plain HTTP server on loopback it
// passes requests to.
struct Site {
  std::uint16_t port;
  std::string certificate;
  std::uint16_t upstream = 8080;
  std::string protocols = "TLSv1.2 TLSv1.3";
  std::string clientCa{};   // when set: a client certificate signed by this CA is required
  std::string ciphers{};    // when set: nginx's ssl_ciphers ("DEFAULT:@SECLEVEL=0" for TLS 1.0)
  bool http2 = false;       // offer h2 by ALPN besides http/1.1
  std::string locations{};  // more nginx location blocks, before the one passing to upstream
};

class Nginx {
 public:
  Nginx(const ScratchFolder& folder, const std::string& key, const std::vector<Site>& sites) {
    const std::string& dir = folder.path();
    std::string config = "daemon off;\nmaster_process off;\npid " + dir + "/nginx.pid;\n" +
                         "error_log " + dir + "/nginx-error.log;\n" +
                         "events { worker_connections 64; }\nhttp {\n  access_log off;\n";
    for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
      config += "  " + std::string(temp) + "_temp_path " + dir + "/" + temp + ";\n";
    for (const Site& site : sites) {
      config +=
          "  server {\n    listen 127.0.0.1:" + std::to_string(site.port) +
          (site.http2 ? " ssl http2;\n" : " ssl;\n") + "    ssl_certificate " + site.certificate +
          ";\n    ssl_certificate_key " + key + ";\n    ssl_protocols " + site.protocols + ";\n" +
          (site.ciphers.empty() ? std::string() : "    ssl_ciphers " + site.ciphers + ";\n") +
          (site.clientCa.empty()
               ? std::string()
               : "    ssl_verify_client on;\n    ssl_client_certificate " + site.clientCa + ";\n") +
          site.locations +
          "    location / {\n      proxy_pass http://127.0.0.1:" + std::to_string(site.upstream) +
          ";\n      proxy_set_header Host $http_host;\n      proxy_redirect off;\n" +
          "    }\n  }\n";
    }
    config += "}\n";
    std::string path = folder.file("nginx.conf");
    writeText(path, config);
    process_ = std::make_unique<e2e::Process>(
        "/usr/sbin/nginx", e2e::environment({}),
        std::vector<std::string>{"-e", folder.file("nginx-error.log"), "-p", dir, "-c", path});
    for (const Site& site : sites) {
      if (!awaitListener(site.port, std::chrono::seconds(10)))
        throw std::runtime_error("nginx does not listen on " + std::to_string(site.port));
    }
  }

 private:
  std::unique_ptr<e2e::Process> process_;  // killed, and so stopped, with the test
};

// nghttpx in front of the plain HTTP server on 127.0.0.1:`upstream`: HTTP/2 over TLS with
// `certificate` and `key` on 127.0.0.1:`tlsPort` (h2 and http/1.1 by ALPN), and h2c with prior
// knowledge on 127.0.0.1:`plainPort`. One worker, its own configuration only; killed with the
// test.
class Nghttpx {
 public:
  Nghttpx(const ScratchFolder& folder, const std::string& key, const std::string& certificate,
          std::uint16_t tlsPort, std::uint16_t plainPort, std::uint16_t upstream = 8080) {
    std::string loopback = "127.0.0.1,";
    process_ = std::make_unique<e2e::Process>(
        "/usr/sbin/nghttpx", e2e::environment({}),
        std::vector<std::string>{"--conf=/dev/null", "--workers=1", "--no-ocsp",
                                 "--frontend=" + loopback + std::to_string(tlsPort),
                                 "--frontend=" + loopback + std::to_string(plainPort) + ";no-tls",
                                 "--backend=" + loopback + std::to_string(upstream),
                                 "--errorlog-file=" + folder.file("nghttpx-error.log"),
                                 "--accesslog-file=/dev/null",
                                 "--pid-file=" + folder.file("nghttpx.pid"), key, certificate});
    for (std::uint16_t port : {tlsPort, plainPort}) {
      if (!awaitListener(port, std::chrono::seconds(10)))
        throw std::runtime_error("nghttpx does not listen on " + std::to_string(port));
    }
  }

 private:
  std::unique_ptr<e2e::Process> process_;  // killed, and so stopped, with the test
};

// A scripted HTTP proxy on 127.0.0.1:`port`, each connection served on a thread of its own.
// CONNECT: the request head is recorded, the next scripted reply head sent and, after a 2xx,
// the bytes of both directions relayed to 127.0.0.1:`upstream` until either side closes.
// Other requests, when `forward` is a port: every request of the connection (head and
// Content-Length body) is recorded and passed on in origin form, without the Proxy-* fields,
// over one connection to the plain HTTP server on 127.0.0.1:`forward`, whose replies come
// back, until either side closes or the server's reply says "Connection: close". Without
// `forward` they are answered as CONNECT is.
class TunnelProxy {
 public:
  TunnelProxy(std::uint16_t port, std::uint16_t upstream, std::vector<std::string> replies,
              std::uint16_t forward = 0)
      : upstream_(upstream), forward_(forward), replies_(std::move(replies)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = loopback(port);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0) {
      throw std::runtime_error("tunnel proxy cannot listen");
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~TunnelProxy() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    // Every wait of a connection's thread looks at stop_ at least every 200 ms.
    for (std::thread& connection : connections_) connection.join();
    ::close(listener_);
  }
  TunnelProxy(const TunnelProxy&) = delete;
  TunnelProxy& operator=(const TunnelProxy&) = delete;

  // Every request head received, in the order received.
  std::vector<std::string> heads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return heads_;
  }

  // How many connections clients opened to the proxy.
  std::size_t accepted() const { return accepted_; }

 private:
  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }

  // A socket connected to 127.0.0.1:`port`, or -1.
  static int connectTo(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  static bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  // The head's field `name` (given in lowercase), or "".
  static std::string field(const std::string& head, std::string_view name) {
    std::string lower;
    for (char c : head) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t at = lower.find("\r\n" + std::string(name) + ":");
    if (at == std::string::npos) return "";
    std::size_t start = at + 3 + name.size();
    std::size_t end = head.find("\r\n", start);
    std::string value = head.substr(start, end - start);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    return value;
  }

  // A request head with its target in origin form and without Proxy-* fields.
  static std::string originForm(const std::string& head) {
    std::string out;
    std::size_t lineEnd = head.find("\r\n");
    std::string line = head.substr(0, lineEnd);
    std::size_t scheme = line.find("://");
    if (scheme != std::string::npos) {
      std::size_t path = line.find('/', scheme + 3);
      line = line.substr(0, line.find(' ') + 1) + line.substr(path);
    }
    out = line;
    for (std::size_t at = lineEnd; at + 2 < head.size();) {
      std::size_t next = head.find("\r\n", at + 2);
      std::string entry = head.substr(at, next - at);  // "\r\nName: value"
      if (!(entry.size() > 8 && (entry[2] == 'P' || entry[2] == 'p') &&
            entry.substr(3, 5) == "roxy-"))
        out += entry;
      at = next;
    }
    return out + "\r\n";
  }

  // Waits for bytes on `fd` and appends them to `buffer`; false once the peer has ended, on
  // an error, or when the proxy stops.
  bool fill(int fd, std::string& buffer) const {
    pollfd entry{fd, POLLIN, 0};
    while (!stop_) {
      int ready = ::poll(&entry, 1, 200);
      if (ready <= 0) continue;
      char chunk[16384];
      ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
      if (got <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(got));
      return true;
    }
    return false;
  }

  // Takes one message (its head through the blank line, and a Content-Length body) from
  // `buffer`, reading more from `fd` as needed.
  bool readMessage(int fd, std::string& buffer, std::string& head, std::string& body) const {
    std::size_t end = 0;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(fd, buffer)) return false;
    }
    head = buffer.substr(0, end + 4);
    buffer.erase(0, end + 4);
    std::string length = field(head, "content-length");
    std::size_t size = length.empty() ? 0 : std::stoul(length);
    while (buffer.size() < size) {
      if (!fill(fd, buffer)) return false;
    }
    body = buffer.substr(0, size);
    buffer.erase(0, size);
    return true;
  }

  void record(const std::string& head) {
    std::lock_guard<std::mutex> lock(mutex_);
    heads_.push_back(head);
  }

  void serve() {
    while (!stop_) {
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) break;
      ++accepted_;
      connections_.emplace_back([this, client] {
        handle(client);
        ::close(client);
      });
    }
  }

  void handle(int client) {
    std::string buffer, head, body;
    if (!readMessage(client, buffer, head, body)) return;
    if (forward_ != 0 && !head.starts_with("CONNECT ")) {
      forwardRequests(client, buffer, head, body);
      return;
    }
    std::string reply;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      heads_.push_back(head);
      if (next_ < replies_.size()) reply = replies_[next_++];
    }
    sendAll(client, reply);
    if (reply.starts_with("HTTP/1.1 2")) relay(client, body + buffer);
  }

  void forwardRequests(int client, std::string& buffer, std::string& head, std::string& body) {
    int server = connectTo(forward_);
    if (server < 0) return;
    std::string fromServer, replyHead, replyBody;
    do {
      record(head);
      if (!sendAll(server, originForm(head) + body) ||
          !readMessage(server, fromServer, replyHead, replyBody) ||
          !sendAll(client, replyHead + replyBody) || field(replyHead, "connection") == "close")
        break;
    } while (readMessage(client, buffer, head, body));
    ::close(server);
  }

  // Relays both directions between the client and the upstream, `pending` (bytes the client
  // sent after its head) first.
  void relay(int client, const std::string& pending) {
    int server = connectTo(upstream_);
    if (server < 0 || !sendAll(server, pending)) {
      if (server >= 0) ::close(server);
      return;
    }
    pollfd both[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    char buffer[16384];
    while (!stop_ && ::poll(both, 2, 200) >= 0) {
      bool ended = false;
      for (int i = 0; i < 2; ++i) {
        if (both[i].revents == 0) continue;
        ssize_t got = ::recv(both[i].fd, buffer, sizeof buffer, 0);
        if (got <= 0 ||
            ::send(both[1 - i].fd, buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL) != got)
          ended = true;
      }
      if (ended) break;
    }
    ::close(server);
  }

  std::uint16_t upstream_;
  std::uint16_t forward_;
  std::vector<std::string> replies_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> accepted_{0};
  std::thread thread_;
  std::vector<std::thread> connections_;  // touched by serve() only, until it has ended
  mutable std::mutex mutex_;
  std::size_t next_ = 0;  // the next scripted reply
  std::vector<std::string> heads_;
};

}  // namespace tls_peers
