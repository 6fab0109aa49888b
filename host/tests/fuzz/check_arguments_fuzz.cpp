// The update check's arguments, for any JSON text a page can send: what is read holds only valid
// headers (lower-case names, once each), a proxy that is the URL of the page's text, the page's
// time limit and target; a refusal says why. Raw bytes in place of JSON carry no arguments.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "shell/json_limits.hpp"
#include "updater/check.hpp"
#include "updater/http_fields.hpp"

namespace orlavie::fuzz {
namespace {

using Json = nlohmann::json;

// Gives the body's value for `key`, or null when the body is not an object, the key is absent or
// its value is JSON null, so that an explicit null counts the same as an argument not given.
const Json* argument(const Json& body, const char* key) {
  if (!body.is_object()) return nullptr;
  const auto it = body.find(key);
  return it == body.end() || it->is_null() ? nullptr : &*it;
}

void check_read(const Json& body, const updater::CheckArguments& args) {
  std::vector<std::pair<std::string, std::string>> pairs;
  if (const Json* headers = argument(body, "headers")) {
    // Each header entry is read as a name at index 0 and a value at index 1; this runs only on a
    // body that read_check_arguments has already accepted.
    for (const auto& pair : *headers) pairs.emplace_back(pair[0], pair[1]);
  }
  const auto expected = updater::request_headers(pairs);
  require(expected.has_value() && *expected == args.headers,
          "the headers are the page's pairs, checked and merged");
  for (std::size_t i = 0; i < args.headers.size(); ++i) {
    const auto& [name, value] = args.headers[i];
    require(updater::is_valid_field_name(name) && updater::is_valid_field_value(value),
            "every header is valid");
    // Only the bytes 'A' to 'Z' fail here, so bytes from 0x80 up pass whether char is signed or
    // not.
    for (const char c : name) require(c < 'A' || c > 'Z', "header names are in lower case");
    // Compares each name with every earlier one, which is quadratic but bounded by the headers
    // read.
    for (std::size_t j = 0; j < i; ++j) {
      require(args.headers[j].first != name, "each header name comes once");
    }
  }

  const Json* proxy = argument(body, "proxy");
  // A proxy's text and its parsed URL are both present or both absent, and present only when the
  // page gave one.
  require(args.proxy_text.has_value() == (proxy != nullptr) &&
              args.proxy.has_value() == args.proxy_text.has_value(),
          "a proxy is read exactly when the page gives one");
  if (proxy != nullptr) {
    require(*args.proxy_text == proxy->get<std::string>(), "the proxy's text is the page's");
    const auto url = shell::parse_url(*args.proxy_text);
    require(url.has_value() && url->serialize() == args.proxy->serialize(),
            "the proxy is the URL of its text");
  }

  const Json* timeout = argument(body, "timeout");
  require(args.timeout.has_value() == (timeout != nullptr), "a time limit is the page's");
  if (timeout != nullptr) {
    using Rep = std::chrono::milliseconds::rep;
    const auto ms = timeout->get<std::uint64_t>();
    // The largest count a millisecond duration holds; with a signed 64-bit Rep, a page value of
    // 2^64-1 must read as 2^63-1, while 5000 stays 5000.
    const auto limit = static_cast<std::uint64_t>(std::numeric_limits<Rep>::max());
    require(args.timeout->count() >= 0 &&
                static_cast<std::uint64_t>(args.timeout->count()) == std::min(ms, limit),
            "a time limit is the page's milliseconds, as far as a duration holds them");
  }

  const Json* target = argument(body, "target");
  require(args.target.has_value() == (target != nullptr) &&
              (target == nullptr || *args.target == target->get<std::string>()),
          "the target is the page's");
}

}  // namespace
}  // namespace orlavie::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orlavie;
  using namespace orlavie::fuzz;
  // The byte overload must accept any bytes and yield empty arguments.
  const auto raw = updater::read_check_arguments(shell::Bytes(data, data + size));
  require(raw.has_value() && raw->headers.empty() && !raw->timeout && !raw->proxy && !raw->target,
          "raw bytes carry no arguments");

  const auto body = shell::parse_outside_json(as_text(data, size));
  // Text that does not parse as JSON ends the run with nothing more to check.
  if (!body) return 0;
  const auto args = updater::read_check_arguments(*body);
  if (!args) {
    // An empty refusal message would break the promise that a refusal says why.
    require(!args.error().empty(), "a refusal says why");
    return 0;
  }
  check_read(*body, *args);
  return 0;
}
