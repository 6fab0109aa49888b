// The message channel, for any text a page can post: the call it holds, and the gate behind it.
// The calling page is the local page.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_gate.hpp"
#include "fuzz_support.hpp"
#include "shell/ipc_transport.hpp"

namespace {

constexpr std::string_view kAnswerStart = "window.__ORLAVIE_IPC_ANSWER__(";
constexpr std::string_view kAnswerEnd = ");";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orlavie;
  using namespace orlavie::fuzz;
  const auto text = as_text(data, size);
  const auto message = shell::read_channel_message(text, kLocalPage, kInvokeKey);

  // A web view whose first document has just committed: the first token it hears with the
  // run's key is its own.
  shell::PageDocuments documents([](std::function<void()> task) { task(); },
                                 [](std::string /*script*/) {});
  documents.end_document();
  int answers = 0;
  shell::answer_channel_message(fuzz_gate(), documents, text, kLocalPage, [&](std::string script) {
    ++answers;
    require(script.starts_with(kAnswerStart) && script.ends_with(kAnswerEnd),
            "an answer is one call of the bridge");
    // The arguments: the document, the id, the outcome, the value and whether it is bytes, as a
    // JSON array.
    const std::string_view arguments = std::string_view(script).substr(
        kAnswerStart.size(), script.size() - kAnswerStart.size() - kAnswerEnd.size());
    const auto parsed = nlohmann::json::parse("[" + std::string(arguments) + "]", nullptr, false);
    require(parsed.is_array() && parsed.size() == 5, "an answer's arguments are JSON");
    require(message && parsed[0] == message->document && parsed[1] == message->id,
            "an answer goes to the call's document and id");
  });

  // Only a call with the run's key and a document token can be answered; one with another key
  // goes to the gate, which drops it.
  const bool answerable =
      message && !message->start && message->keyed && !message->document.empty();
  require(answers == (answerable ? 1 : 0),
          "a call is answered once, unless it has no id or document or the gate drops it");
  return 0;
}
