#include "process_exit.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace quarnel::cli {

void exitAfterFlush(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::clog.flush();
  (void)std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace quarnel::cli
