// quarnel-demo-market: a local marketplace that speaks the marketplace API and x402
// version 2, verifies payments against an in-memory ledger and runs a few services.
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "catalog.h"
#include "server.h"

#ifndef QUARNEL_DEMO_CATALOG
#define QUARNEL_DEMO_CATALOG "catalog.json"
#endif

namespace {

constexpr std::string_view kUsage =
    "Usage of quarnel-demo-market:\n"
    "  -catalog string\n"
    "    \tthe product list to serve (default \"" QUARNEL_DEMO_CATALOG "\")\n"
    "  -listen string\n"
    "    \tHOST:PORT to listen on; port 0 picks a free port (default \"127.0.0.1:8402\")\n"
    "  -ready-file string\n"
    "    \twrite the base URL to this file once listening\n";

struct Options {
  std::string listen = "127.0.0.1:8402";
  std::string catalog = QUARNEL_DEMO_CATALOG;
  std::string readyFile;
};

// Reads -name value, -name=value, with one or two dashes. Returns the exit status to
// end with, or -1 to go on.
int readOptions(const std::vector<std::string_view>& args, Options& options) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view word = args[i];
    if (!word.starts_with('-') || word == "-" || word == "--") {
      std::cerr << "unexpected argument " << word << "\n" << kUsage;
      return 2;
    }
    word.remove_prefix(word.starts_with("--") ? 2 : 1);
    std::string_view name = word.substr(0, word.find('='));
    if (name == "h" || name == "help") {
      std::cout << kUsage;
      return 0;
    }
    std::string* target = name == "listen"       ? &options.listen
                          : name == "catalog"    ? &options.catalog
                          : name == "ready-file" ? &options.readyFile
                                                 : nullptr;
    if (target == nullptr) {
      std::cerr << "flag provided but not defined: -" << name << "\n" << kUsage;
      return 2;
    }
    if (name.size() < word.size()) {
      *target = word.substr(name.size() + 1);
    } else if (i + 1 < args.size()) {
      *target = args[++i];
    } else {
      std::cerr << "flag needs an argument: -" << name << "\n" << kUsage;
      return 2;
    }
  }
  return -1;
}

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
  Options options;
  if (const int status = readOptions({argv + 1, argv + argc}, options); status >= 0) {
    return status;
  }
  const auto address = quarnel::parseListenAddress(options.listen);
  if (!address) {
    std::cerr << address.error().text() << "\n";
    return 2;
  }
  auto catalog = quarnel::loadCatalog(options.catalog);
  if (!catalog) {
    std::cerr << catalog.error().text() << "\n";
    return 1;
  }
  if (!options.readyFile.empty()) {
    std::error_code ignored;
    std::filesystem::remove(options.readyFile, ignored);
  }

  // Block the stop signals before any thread starts, so that only sigwait sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto server = quarnel::DemoServer::start(std::move(*catalog), *address);
  if (!server) {
    std::cerr << server.error().text() << "\n";
    return 1;
  }
  std::cout << "demo marketplace listening on " << (*server)->baseURL() << std::endl;
  if (!options.readyFile.empty() && !writeReadyFile(options.readyFile, (*server)->baseURL())) {
    std::cerr << "cannot write the ready file " << options.readyFile << "\n";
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
  if (!options.readyFile.empty()) {
    std::error_code ignored;
    std::filesystem::remove(options.readyFile, ignored);
  }
  return 0;
}
