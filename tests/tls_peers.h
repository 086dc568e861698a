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
//                  a scripted status and, after a 2xx, relays bytes to a fixed upstream.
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
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/run_client.h"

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
  std::string clientCa{};  // when set: a client certificate signed by this CA is required
  std::string ciphers{};   // when set: nginx's ssl_ciphers ("DEFAULT:@SECLEVEL=0" for TLS 1.0)
  bool http2 = false;      // offer h2 by ALPN besides http/1.1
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

// A scripted HTTP proxy on 127.0.0.1:`port`. Each connection: the request head is read and
// recorded; the next scripted reply head is sent; after a 2xx reply to CONNECT the bytes of
// both directions are relayed to 127.0.0.1:`upstream` until either side closes.
class TunnelProxy {
 public:
  TunnelProxy(std::uint16_t port, std::uint16_t upstream, std::vector<std::string> replies)
      : upstream_(upstream), replies_(std::move(replies)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = loopback(port);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0) {
      throw std::runtime_error("tunnel proxy cannot listen");
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~TunnelProxy() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  TunnelProxy(const TunnelProxy&) = delete;
  TunnelProxy& operator=(const TunnelProxy&) = delete;

  std::vector<std::string> heads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return heads_;
  }

 private:
  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }

  void serve() {
    std::size_t next = 0;
    while (!stop_) {
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) break;
      std::string head;
      char byte;
      while (head.find("\r\n\r\n") == std::string::npos && ::recv(client, &byte, 1, 0) == 1)
        head += byte;
      std::string reply = next < replies_.size() ? replies_[next++] : std::string();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        heads_.push_back(head);
      }
      ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
      if (reply.starts_with("HTTP/1.1 2")) relay(client);
      ::close(client);
    }
  }

  void relay(int client) {
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(upstream_);
    if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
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
    }
    ::close(server);
  }

  std::uint16_t upstream_;
  std::vector<std::string> replies_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> heads_;
};

}  // namespace tls_peers
