// quarnel: the command-line buyer of the paid service marketplace.
#include <iostream>
#include <string>
#include <vector>

#include "app.h"
#include "quarnel/sdk/failure.h"
#include "quarnel/sdk/signer.h"

int main(int argc, char** argv) {
  (void)quarnel::UseUserSessionBus();  // before any thread: it may set the environment
  const quarnel::cli::App app{0, std::cout, std::cerr};
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (auto done = app.run(quarnel::Context::background(), args); !done) {
    std::cout.flush();
    std::cerr << "Error: " << quarnel::describeFailure(done.error()) << "\n";
    std::cerr.flush();
    return 1;
  }
  std::cout.flush();
  return std::cout ? 0 : 1;
}
