#pragma once
// Shared by the store's route files: how a step of a request runs.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "talvo_relay/files/request_steps.h"
#include "talvo_relay/http/http_exchange.h"

namespace talvo_relay {

// Here rather than beside its declaration: only the route files need the
// exchange's whole type.
template <typename F>
auto RequestSteps::guarded(const std::shared_ptr<HttpExchange>& ex, F f) const {
  return [this, alive = _alive.watch(), ex, f = std::move(f)](auto&&... args) mutable {
    if (alive.gone() || _stopped) {
      ex->abort();
      return;
    }
    try {
      f(std::forward<decltype(args)>(args)...);
    } catch (...) {
      ex->fail();
    }
  };
}

namespace files_text {
inline constexpr const char* kNoSpace = "No such space.";
inline constexpr const char* kNoToken = "No token.";
inline constexpr const char* kNo = "No.";
inline constexpr const char* kNoFile = "No such file.";
inline constexpr const char* kTooBig = "Too big.";
inline constexpr const char* kBadSignature = "Bad signature.";
inline constexpr const char* kSlowDown = "Slow down.";
inline constexpr const char* kTooManyByDevice = "Too many Files spaces made by this device.";
inline constexpr const char* kTooManyFromHere = "Too many Files spaces made from here today.";
inline constexpr const char* kFull = "Full.";
// A change the relay could not write to its disk, and so did not make.
inline constexpr const char* kNotKept = "Not kept: the relay could not write to its disk. Try again later.";
inline constexpr const char* kOnlyOwner = "Only the space's owner can remove it.";
inline constexpr const char* kListMoved = "The list has moved on. Read it again.";
inline constexpr const char* kListFull = "This space's list is full.";
inline constexpr const char* kSpaceFull = "This space is full.";
inline constexpr const char* kServerFull = "The files server is full.";
inline constexpr const char* kBusy = "Busy. Try again in a moment.";
inline constexpr const char* kNotAllHere = "Not all of it is here yet.";
}  // namespace files_text

// The names every route file uses: `using namespace files_routes;`.
namespace files_routes {
namespace fs = std::filesystem;
using namespace files_text;
using Json = nlohmann::ordered_json;
using ExPtr = std::shared_ptr<HttpExchange>;
}  // namespace files_routes

// Whether a + n passes the limit (a sum too large for 64 bits does).
inline bool passes(std::int64_t a, std::int64_t n, std::int64_t limit) {
  std::int64_t sum = 0;
  return __builtin_add_overflow(a, n, &sum) || sum > limit;
}

// HTTP header values are trimmed of spaces, tabs and line ends.
inline constexpr std::string_view kHeaderSpace = " \t\r\n";

// The client address of a request: the peer's address, or for a request
// from a proxy on this computer the first "x-forwarded-for" entry.
std::string clientAddressOf(const HttpExchange& ex);

}  // namespace talvo_relay
