// The smallest libmicrohttpd server answering every request with one fixed JSON reply: epoll
// in a pool of THREADS threads (default 2). For bench/compare_server_libraries.sh.
#include <microhttpd.h>
#include <unistd.h>

#include <cstdlib>

static const char kBody[] =
    "{\"code\":200,\"message\":\"ok\",\"data\":{\"data\":"
    "\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"
    "AAAAAAAAAAAAAAAAAAAAA\",\"time\":\"188a1b2c3d4e5f60\"}}";

static MHD_Result answer(void*, MHD_Connection* connection, const char*, const char*, const char*,
                         const char*, size_t* size, void** state) {
  if (*state == nullptr) {
    *state = connection;
    return MHD_YES;
  }
  if (*size != 0) {
    *size = 0;
    return MHD_YES;
  }
  MHD_Response* response =
      MHD_create_response_from_buffer(sizeof kBody - 1, (void*)kBody, MHD_RESPMEM_PERSISTENT);
  MHD_add_response_header(response, "Content-Type", "application/json");
  MHD_Result queued = MHD_queue_response(connection, 200, response);
  MHD_destroy_response(response);
  return queued;
}

int main(int argc, char** argv) {
  unsigned port = argc > 1 ? std::atoi(argv[1]) : 8081;
  unsigned threads = argc > 2 ? std::atoi(argv[2]) : 2;
  MHD_Daemon* daemon = MHD_start_daemon(
      MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_TURBO, port, nullptr, nullptr, answer, nullptr,
      MHD_OPTION_THREAD_POOL_SIZE, threads, MHD_OPTION_CONNECTION_LIMIT, 20000u,
      MHD_OPTION_LISTEN_BACKLOG_SIZE, 4096u, MHD_OPTION_END);
  if (daemon == nullptr) return 1;
  pause();
}
