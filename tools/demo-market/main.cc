// quarnel-demo-market: a local marketplace that speaks the marketplace API and x402
// version 2, verifies payments against an in-memory ledger and runs a few services.
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "catalog.h"
#include "quarnel/flagset/flagset.h"
#include "server.h"


namespace {

// Writes the whole text under a temporary name first, so that a reader never sees
// half of it.
bool writeReadyFile(const std::string& path, const std::string& text) {
  const std::string partial = path + ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    if (!(out << text) || !out.flush()) return false;
  }
  std::error_code ec;
  std::filesystem::rename(partial, path, ec);
  return !ec;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen;
  std::string catalogPath;
  std::string readyFile;
  quarnel::FlagSet flags("quarnel-demo-market", std::cerr);
  flags.stringVar(&listen, "listen", "127.0.0.1:8402",
                  "HOST:PORT to listen on; port 0 picks a free port");
  flags.stringVar(&catalogPath, "catalog", QUARNEL_DEMO_CATALOG, "the product list to serve");
  flags.stringVar(&readyFile, "ready-file", "", "write the base URL to this file once listening");
  std::string secondListen;
  flags.stringVar(&secondListen, "second-listen", "",
                  "HOST:PORT of a second listener, the other origin that redirect tricks use");
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (auto parsed = flags.parse(args); !parsed) {
    return parsed.error().is(quarnel::ErrHelp) ? 0 : 2;
  }
  if (!flags.args().empty()) {
    std::cerr << "unexpected argument " << flags.args().front() << "\n" << flags.usage();
    return 2;
  }
  const auto address = quarnel::demo::parseListenAddress(listen);
  if (!address) {
    std::cerr << address.error().text() << "\n";
    return 2;
  }
  std::optional<quarnel::demo::ListenAddress> second;
  if (!secondListen.empty()) {
    auto parsed = quarnel::demo::parseListenAddress(secondListen);
    if (!parsed) {
      std::cerr << parsed.error().text() << "\n";
      return 2;
    }
    second = std::move(*parsed);
  }
  auto catalog = quarnel::demo::loadCatalog(catalogPath);
  if (!catalog) {
    std::cerr << catalog.error().text() << "\n";
    return 1;
  }
  if (!readyFile.empty()) {
    std::error_code ignored;
    std::filesystem::remove(readyFile, ignored);
  }

  // Block the stop signals before any thread starts, so that only sigwait sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto server = quarnel::demo::DemoServer::start(std::move(*catalog), *address, second);
  if (!server) {
    std::cerr << server.error().text() << "\n";
    return 1;
  }
  std::cout << "demo marketplace listening on " << (*server)->baseURL() << std::endl;
  if (!readyFile.empty() && !writeReadyFile(readyFile, (*server)->baseURL())) {
    std::cerr << "cannot write the ready file " << readyFile << "\n";
    return 1;
  }

  // A server that ends by itself wakes the signal wait too.
  std::thread watcher([&server] {
    (*server)->wait();
    kill(getpid(), SIGTERM);
  });
  int signal = 0;
  sigwait(&stopSignals, &signal);
  (*server)->stop();
  watcher.join();
  if (!readyFile.empty()) {
    std::error_code ignored;
    std::filesystem::remove(readyFile, ignored);
  }
  return 0;
}
