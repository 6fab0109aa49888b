#pragma once
// The documents of the main web view, one after another. Each committed load (a navigation, a
// reload, a step in history) ends the document before it and starts a new one; so does the end
// of the page's web process. What a page starts belongs to its document and ends with it: an
// answer, or a channel's message, for a document that has gone reaches no other; the queues of
// its channels are freed; and what a call made for it that no page ever learned of is released.
//
// How a call finds its document: the bridge draws a random token when its document starts and
// sends it with every call. A token that arrives with the run's key while the current document
// has none becomes that document's. A page's web process sends its calls and its commits in
// order, and a document runs no script before its commit, so what an ended document still sends
// carries a token the host has seen end, and is dropped; so is a token that arrives while the
// current document already has another one. (A document that made no call before it ended has
// no token the host knows; were its first call to come after the next commit, from a web process
// of its own that lags a whole navigation behind, it would take the new document's place until
// the next load.)
//
// An answer is handed to its transport while its document is current; should the page go in the
// moment before it reads the answer, what the answer names stays in the web view's table, as it
// does for every answer a page received.
//
// Each copy of a call carries the call's id (the bridge sends a call again over the message
// channel when its request to the IPC endpoint fails): only the first copy runs; a copy that
// comes while the call runs takes over its answer when it is that way back the bridge waits on;
// a later one is dropped.
//
// Main thread only, except where said.

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "shell/channel.hpp"
#include "shell/invoke.hpp"

namespace orlavie::shell {

// Where a call's document token travels: a request header of the IPC endpoint; a message-channel
// text's member is "document".
inline constexpr std::string_view kDocumentField = "Orlavie-Document";
// Where a request of the IPC endpoint carries its call id; a message-channel text's is "id".
inline constexpr std::string_view kCallField = "Orlavie-Call";

// A document token as the bridge draws it: 32 lowercase hexadecimal digits.
bool is_document_token(std::string_view text);

class PageDocuments {
 public:
  // Runs a task on the main thread; called from any thread.
  using Post = std::function<void(std::function<void()> task)>;
  // Runs a script in the page the web view shows.
  using Evaluate = std::function<void(std::string script)>;
  // A transport's way back to the calling page.
  using Deliver = std::function<void(InvokeResponse)>;

  PageDocuments(Post post, Evaluate evaluate);
  PageDocuments(const PageDocuments&) = delete;
  PageDocuments& operator=(const PageDocuments&) = delete;

  // The queues of every document's channels; any thread.
  ChannelHub& channels() { return channels_; }

  // The document the web view showed has gone, and the next to arrive is a new one.
  void end_document();

  // The document whose token `token` is: the current one, which takes the token when it has none
  // yet and `may_bind` (the text carried the run's key). Empty for any other token.
  std::optional<DocumentKey> document_of(std::string_view token, bool may_bind);

  // Receives one copy of call `id` of the current document `document`. For the first copy, the
  // responder the call is handed on with: its answer goes to `deliver` while the document lasts,
  // and is undone when it ends first. For a later copy, nothing: when `takes_over` and the call
  // still runs, its answer goes to `deliver` instead.
  std::optional<Responder> receive(DocumentKey document, std::uint64_t id, Deliver deliver,
                                   bool takes_over);

  // The token of the current document: empty when it has none.
  const std::string& current_token() const { return current_token_; }

 private:
  void finish(DocumentKey document, std::uint64_t id, InvokeResponse response);
  void notify(DocumentKey document, ChannelId id);
  bool answered_lately(std::uint64_t id) const;

  Post post_;
  Evaluate evaluate_;
  ChannelHub channels_;

  DocumentKey current_ = 1;
  std::string current_token_;
  std::deque<std::string> ended_tokens_;  // the latest first, kEndedTokens at most

  std::unordered_map<std::uint64_t, Deliver> running_;  // the current document's calls
  // The ids of the current document's latest answered calls, in a ring.
  std::array<std::uint64_t, 256> answered_{};
  std::size_t answered_count_ = 0;
};

}  // namespace orlavie::shell
