// The scale server on its own, for benchmarks by hand and the OpenLDAP tools:
//   scale-ldap-server [--entries N] [--containers C] [--suffix RDN] [--port P] [--lifetime S]
// prints its URL on a line of its own and serves until SIGINT or SIGTERM, or for S seconds
// (default 3600). Any simple bind is accepted.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "ScaleLdapServer.h"

int main(int argc, char** argv) {
  qm::test::ScaleLdapOptions options;
  options.shape.entries = 1000000;
  options.shape.containers = 1000;
  long lifetime = 3600;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    const char* value = argv[i + 1];
    if (flag == "--entries") {
      options.shape.entries = std::atoll(value);
    } else if (flag == "--containers") {
      options.shape.containers = std::atoll(value);
    } else if (flag == "--suffix") {
      options.shape.suffix = value;
    } else if (flag == "--port") {
      options.port = std::atoi(value);
    } else if (flag == "--lifetime") {
      lifetime = std::atol(value);
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (argc % 2 == 0 || !options.shape.Valid() || lifetime <= 0) {
    std::fprintf(stderr,
                 "usage: scale-ldap-server [--entries N] [--containers C] [--suffix RDN] "
                 "[--port P] [--lifetime SECONDS]\n");
    return 2;
  }
  options.lifetime = std::chrono::seconds(lifetime);
  // Blocked before the server's thread starts, so that only the wait below takes them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  try {
    qm::test::ScaleLdapServer server(options);
    std::printf("%s\n", server.Url().c_str());
    std::fflush(stdout);
    struct timespec wait {lifetime, 0};
    sigtimedwait(&stop, nullptr, &wait);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
