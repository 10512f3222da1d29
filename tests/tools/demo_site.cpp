// The loopback service and mirror for the local demo: prints the
// environment a program needs to reach them, then serves until its
// standard input closes or it is told to stop.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>

#include "support/fake_service.h"
#include "support/loopback_site.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: demo_site ENV_FILE PACKAGE\n";
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  pqtest::FakeService service;
  service.packageFile = argv[2];
  pqtest::LoopbackSite site(service.handler());
  {
    std::ofstream env(argv[1]);
    for (const auto& line : site.childEnv()) env << line << "\n";
  }
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
