#pragma once

#include "async/Async.h"
#include "http/HttpMessage.h"

#include <functional>

namespace orvane::http {

// Answers one request. Takes the request by reference: await the task where the request lives.
using Handler = std::function<Task<Response>(const Request&)>;

} // namespace orvane::http
