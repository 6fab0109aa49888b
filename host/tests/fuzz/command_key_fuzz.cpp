// The gate, for any command key and calling page: the origin test, the permission tables and the
// split of the key into plugin and command. The call carries the run's key.
//
// Input: the calling page's address, a line feed, then the command key (any bytes).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_gate.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orlavie;
  using namespace orlavie::fuzz;
  InputLines lines(as_text(data, size));
  shell::IpcCall call;
  call.url = lines.line();
  call.cmd = lines.rest();
  call.body = nlohmann::json::object();
  call.invoke_key = kInvokeKey;
  const std::string key = call.cmd;

  std::optional<shell::InvokeResponse> answer;
  int answers = 0;
  shell::dispatch_ipc_message(fuzz_gate(), shell::CallerLabels{"main", "main"}, std::move(call),
                              shell::Responder([&](shell::InvokeResponse response) {
                                ++answers;
                                answer = std::move(response);
                              }));
  require(answers == 1, "a call with the run's key is answered once");
  if (!answer->ok) {
    const auto& text = std::get<nlohmann::json>(answer->value);
    require(text.is_string(), "a refusal is a bare text");
    (void)text.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return 0;
}
