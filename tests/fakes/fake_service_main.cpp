// qv-fake-service: the fake transcription service as a program, for manual
// runs and for suites that drive it from outside.
//
//   qv-fake-service [--port N] [--routes FILE]
//
// FILE holds a JSON array of routes:
//   [{"method": "GET", "path": "/health", "status": 200,
//     "body": {"status": "ok"},            // a text is sent as is, any other
//                                          // JSON value as application/json
//     "headers": [["x-request-id", "r1"]], // optional, may repeat
//     "delay_ms": 0}]                      // optional
// The first line written is {"url": "http://127.0.0.1:PORT"}; then each
// request as one JSON line (FakeRequest::to_json). Serves until standard
// input ends or SIGINT/SIGTERM arrives.
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "fakes/fake_service.h"

namespace {

int usage(const char* why) {
  std::fprintf(stderr, "qv-fake-service: %s\nusage: qv-fake-service [--port N] [--routes FILE]\n",
               why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qv;
  using namespace qv::test;
  int port = 0;
  std::string routes_path;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else if (a == "--routes" && i + 1 < argc) {
      routes_path = argv[++i];
    } else {
      return usage(("unknown argument " + a).c_str());
    }
  }
  json routes = json::array();
  if (!routes_path.empty()) {
    std::ifstream in(routes_path);
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = parse_json(text.str());
    if (!in || !parsed || !parsed->is_array())
      return usage("the routes file must hold a JSON array");
    routes = *parsed;
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  FakeService service(port);
  for (const auto& r : routes) {
    if (!r.is_object() || !r.contains("method") || !r.contains("path"))
      return usage("a route needs method and path");
    FakeReply reply;
    reply.status = r.value("status", 200);
    if (r.contains("body")) {
      const json& body = r["body"];
      if (body.is_string()) {
        reply.body = body.get<std::string>();
      } else {
        reply = FakeReply::json_reply(reply.status, body);
      }
    }
    for (const auto& h : r.value("headers", json::array())) {
      if (h.is_array() && h.size() == 2 && h[0].is_string() && h[1].is_string()) {
        reply.headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
      }
    }
    reply.delay = std::chrono::milliseconds(r.value("delay_ms", 0));
    service.on(r["method"].get<std::string>(), r["path"].get<std::string>(), std::move(reply));
  }
  routes = json();  // the parsed file is many times the size of the bodies kept from it
  std::mutex out_mutex;
  service.set_observer([&](const FakeRequest& req) {
    std::lock_guard<std::mutex> lock(out_mutex);
    std::cout << dump(req.to_json()) << std::endl;
  });
  {
    std::lock_guard<std::mutex> lock(out_mutex);
    std::cout << dump(json{{"url", service.url()}}) << std::endl;
  }

  // Standard input's end and the signals both end the run, watched from
  // this thread alone: nothing is left running when the service stops.
  int signal_fd = ::signalfd(-1, &signals, SFD_CLOEXEC);
  if (signal_fd < 0) return usage("cannot watch signals");
  char buf[4096];
  for (;;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signal_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    if (fds[0].revents == 0) continue;
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  ::close(signal_fd);
  service.stop();
  return 0;
}
