// quarnel: the command-line buyer of the paid service marketplace.
#include <iostream>
#include <string>
#include <vector>

#include "app.h"
#include "process_exit.h"
#include "quarnel/sdk/failure.h"
#include "quarnel/sdk/signer.h"

int main(int argc, char** argv) {
  (void)quarnel::UseUserSessionBus();  // before any thread: it may set the environment
  const quarnel::cli::App app{0, std::cout, std::cerr};
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Once the command has returned, its files are closed and its payment records are
  // on disk: what is left is to flush the output and go, without the libraries'
  // clean-up at exit.
  if (auto done = app.run(quarnel::Context::background(), args); !done) {
    std::cout.flush();
    std::cerr << "Error: " << quarnel::describeFailure(done.error()) << "\n";
    quarnel::cli::exitAfterFlush(1);
  }
  std::cout.flush();
  quarnel::cli::exitAfterFlush(std::cout ? 0 : 1);
}
