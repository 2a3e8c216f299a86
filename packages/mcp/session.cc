#include "session.h"

#include <exception>
#include <system_error>
#include <utility>

#include <boost/json/object.hpp>

#include "json_value.h"
#include "protocol.h"

namespace quarnel::mcp {
namespace json = boost::json;

namespace {

bool isValidId(const json::value& id) { return id.is_string() || id.is_number(); }

std::string_view view(const json::string& s) { return {s.data(), s.size()}; }

RpcResult runRequest(const Context& ctx, const ToolRegistry& tools, std::string_view method,
                     const std::optional<json::value>& params) {
  try {
    return dispatch(ctx, tools, method, params ? &*params : nullptr);
  } catch (const std::exception& e) {
    return std::unexpected(RpcError{kInternalError, std::string("internal error: ") + e.what()});
  } catch (...) {
    return std::unexpected(RpcError{kInternalError, "internal error"});
  }
}

}  // namespace

Session::Session(const Implementation& info, const ToolRegistry& tools, Context ctx,
                 LineWriter write)
    : info_(info), tools_(tools), ctx_(std::move(ctx)), write_(std::move(write)) {}

Session::~Session() { wait(); }

void Session::handle(Result<json::value> message) {
  joinFinished();
  if (!message) {
    sendError(nullptr, kParseError, "parse error: " + message.error().text());
    return;
  }
  if (message->is_array()) {
    sendError(nullptr, kInvalidRequest, "invalid request: batches are not supported");
    return;
  }
  const json::object* fields = message->if_object();
  if (fields == nullptr) {
    sendError(nullptr, kInvalidRequest, "invalid request: a message must be a JSON object");
    return;
  }
  const json::value* id = fields->if_contains("id");
  const json::value* method = fields->if_contains("method");
  // A response: the server sends no requests, so there is nothing to match it with,
  // and a response is never answered.
  if (id != nullptr && method == nullptr && (fields->contains("result") || fields->contains("error"))) {
    return;
  }
  if (id != nullptr && !isValidId(*id)) {
    sendError(nullptr, kInvalidRequest, "invalid request: \"id\" must be a string or a number");
    return;
  }
  const json::value replyId = id != nullptr ? *id : json::value(nullptr);
  const json::value* version = fields->if_contains("jsonrpc");
  if (version == nullptr || !version->is_string() || version->get_string() != "2.0") {
    sendError(replyId, kInvalidRequest, "invalid request: \"jsonrpc\" must be \"2.0\"");
    return;
  }
  if (method == nullptr || !method->is_string()) {
    sendError(replyId, kInvalidRequest, "invalid request: \"method\" must be a string");
    return;
  }
  const json::value* params = fields->if_contains("params");
  if (params != nullptr && !params->is_object() && !params->is_array()) {
    sendError(replyId, kInvalidRequest,
              "invalid request: \"params\" must be an object or an array");
    return;
  }

  const std::string_view name = view(method->get_string());
  if (id == nullptr) {
    handleNotification(name, params);
  } else if (name == "initialize") {
    send(response(*id, initialize(info_, params)));
  } else {
    start(*id, std::string(name), params != nullptr ? std::optional(*params) : std::nullopt);
  }
}

void Session::handleNotification(std::string_view method, const json::value* params) {
  // "notifications/initialized" and any other notification need no action.
  if (method != "notifications/cancelled" || params == nullptr || !params->is_object()) return;
  const json::value* requestId = params->get_object().if_contains("requestId");
  if (requestId == nullptr || !isValidId(*requestId)) return;
  const std::string key = compactJson(*requestId);
  std::lock_guard lock(runningMutex_);
  const auto [first, last] = running_.equal_range(key);
  for (auto it = first; it != last; ++it) it->second.cancel();
}

void Session::start(json::value id, std::string method, std::optional<json::value> params) {
  auto [ctx, cancel] = Context::withCancel(ctx_);
  const std::uint64_t serial = nextSerial_++;
  std::string key = compactJson(id);
  {
    std::lock_guard lock(runningMutex_);
    running_.emplace(key, Running{serial, std::move(cancel)});
  }
  try {
    threads_.emplace(serial, std::thread([this, ctx, key, serial, id, method = std::move(method),
                                          params = std::move(params)] {
      send(response(id, runRequest(ctx, tools_, method, params)));
      finishRequest(key, serial);
    }));
  } catch (const std::system_error& e) {
    finishRequest(key, serial);
    sendError(id, kInternalError, std::string("internal error: starting a task: ") + e.what());
  }
}

void Session::finishRequest(const std::string& idKey, std::uint64_t serial) {
  std::lock_guard lock(runningMutex_);
  const auto [first, last] = running_.equal_range(idKey);
  for (auto it = first; it != last; ++it) {
    if (it->second.serial == serial) {
      running_.erase(it);
      break;
    }
  }
  finished_.push_back(serial);
}

void Session::joinFinished() {
  std::vector<std::uint64_t> done;
  {
    std::lock_guard lock(runningMutex_);
    done.swap(finished_);
  }
  for (std::uint64_t serial : done) {
    if (auto it = threads_.find(serial); it != threads_.end()) {
      it->second.join();
      threads_.erase(it);
    }
  }
}

void Session::wait() {
  for (auto& [serial, thread] : threads_) thread.join();
  threads_.clear();
  std::lock_guard lock(runningMutex_);
  finished_.clear();
}

void Session::send(const json::value& message) {
  const std::string line = compactJson(message);
  std::lock_guard lock(writeMutex_);
  if (writeError_) return;
  if (Result<void> written = write_(line); !written) writeError_ = written.error();
}

void Session::sendError(const json::value& id, int code, std::string message) {
  send(response(id, std::unexpected(RpcError{code, std::move(message)})));
}

std::optional<Error> Session::writeError() const {
  std::lock_guard lock(writeMutex_);
  return writeError_;
}

}  // namespace quarnel::mcp
