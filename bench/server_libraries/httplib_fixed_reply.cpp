// The smallest cpp-httplib server answering every request with one fixed JSON reply (its
// thread pool takes one connection per thread). For bench/compare_server_libraries.sh.
#include <httplib.h>

#include <cstdlib>

static const char kBody[] =
    "{\"code\":200,\"message\":\"ok\",\"data\":{\"data\":"
    "\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"
    "AAAAAAAAAAAAAAAAAAAAA\",\"time\":\"188a1b2c3d4e5f60\"}}";

int main(int argc, char** argv) {
  int port = argc > 1 ? std::atoi(argv[1]) : 8083;
  httplib::Server server;
  auto answer = [](const httplib::Request&, httplib::Response& response) {
    response.set_content(kBody, "application/json");
  };
  server.Get("/.*", answer);
  server.Post("/.*", answer);
  return server.listen("127.0.0.1", port) ? 0 : 1;
}
