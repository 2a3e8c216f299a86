// The end of a quarnel process: its output flushed, then out without the clean-up that
// nothing outside the process can see.
#pragma once

namespace quarnel::cli {

// Flushes standard output and standard error (the C++ streams and every C stdio
// stream), then ends the process at once with `status` through _exit(2): no static
// destructors and no atexit handlers run, so libcurl, OpenSSL and the other libraries
// do not free their process-wide state, which the kernel takes back anyway.
//
// Precondition: every file the process wrote is closed, and any that must survive a
// crash is already durable (the payment journal syncs each record before it returns);
// no other thread is writing output. The status is the caller's as given: a failed
// flush here does not change it, as exit(3) would not either. A build with
// AddressSanitizer leaves through exit(3) instead, so that its leak check still runs.
[[noreturn]] void exitAfterFlush(int status);

}  // namespace quarnel::cli
