// Receiving a response from libcurl: the header and body callbacks of a transfer and
// the record they fill. libcurl calls them on the thread that runs the transfer.
#pragma once

#include <cstddef>

#include "http/http.h"

namespace quarnel {

// What the callbacks fill while one transfer runs; their user data.
struct TransferSink {
  HttpResponse response;
  std::size_t limit = 0;         // the request's read limit
  BodySink* bodySink = nullptr;  // the request's sink, for a 2xx answer
  int status = 0;                // of the response whose header is being read
  bool bodyStarted = false;      // the current response's body has begun
};

// CURLOPT_HEADERFUNCTION, with a TransferSink as user data. Called once per header
// line of every response, interim and redirect ones included; each status line starts
// the record afresh, so the final response is what remains. A line without a name is
// passed over. Always takes the whole line.
std::size_t curlHeaderCallback(char* data, std::size_t size, std::size_t count, void* user);

// CURLOPT_WRITEFUNCTION, with a TransferSink as user data. The first piece of a body
// decides where it goes: to the request's sink for a 2xx answer, else into the
// response, sized once from Content-Length. Past the read limit the body is marked
// truncated and a short count stops the transfer.
std::size_t curlBodyCallback(char* data, std::size_t size, std::size_t count, void* user);

}  // namespace quarnel
