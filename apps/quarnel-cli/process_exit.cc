#include "process_exit.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace quarnel::cli {

void exitAfterFlush(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::clog.flush();
  (void)std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer's leak check runs at exit: a sanitizer build leaves through
  // exit(3), so that every run of the program is still checked for leaks.
  std::exit(status);
#else
  ::_exit(status);
#endif
}

}  // namespace quarnel::cli
