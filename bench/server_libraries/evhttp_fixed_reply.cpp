// The smallest libevent evhttp server answering every request with one fixed JSON reply, on
// one event loop. For bench/compare_server_libraries.sh.
#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/http.h>

#include <cstdlib>

static const char kBody[] =
    "{\"code\":200,\"message\":\"ok\",\"data\":{\"data\":"
    "\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"
    "AAAAAAAAAAAAAAAAAAAAA\",\"time\":\"188a1b2c3d4e5f60\"}}";

static void answer(evhttp_request* request, void*) {
  evbuffer* body = evbuffer_new();
  evbuffer_add_reference(body, kBody, sizeof kBody - 1, nullptr, nullptr);
  evhttp_add_header(evhttp_request_get_output_headers(request), "Content-Type", "application/json");
  evhttp_send_reply(request, 200, "OK", body);
  evbuffer_free(body);
}

int main(int argc, char** argv) {
  unsigned short port = argc > 1 ? std::atoi(argv[1]) : 8082;
  event_base* base = event_base_new();
  evhttp* http = evhttp_new(base);
  evhttp_set_gencb(http, answer, nullptr);
  if (evhttp_bind_socket(http, "127.0.0.1", port) != 0) return 1;
  event_base_dispatch(base);
}
