/*
 * Tracks the web view's current document, binds it to the first valid token sent with the run's
 * key, and routes answers back only while that document lasts. receive stores a call's Deliver in
 * running_ and returns a Responder that posts finish to the main thread. finish then delivers the
 * answer, or runs its undelivered hook once the document has ended. end_document advances the key
 * and remembers the old token.
 */
#include "shell/page_documents.hpp"

#include <algorithm>
#include <utility>

namespace orlavie::shell {
namespace {

// How many ended documents' tokens are remembered: enough for every document that can still
// have something on its way when it ends.
constexpr std::size_t kEndedTokens = 64;

}  // namespace

bool is_document_token(std::string_view text) {
  return text.size() == 32 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

PageDocuments::PageDocuments(Post post, Evaluate evaluate)
    : post_(std::move(post)),
      evaluate_(std::move(evaluate)),
      channels_([this](DocumentKey document, ChannelId id) { notify(document, id); }) {}

void PageDocuments::end_document() {
  // Once the key advances, tasks already posted for the old document, such as finish and notify,
  // see document != current_ and do nothing.
  channels_.close_through(current_);
  ++current_;
  if (!current_token_.empty()) {
    ended_tokens_.push_front(std::exchange(current_token_, {}));
    if (ended_tokens_.size() > kEndedTokens) ended_tokens_.pop_back();
  }
  // The calls still running answer into nothing; finish() undoes what they made.
  running_.clear();
  answered_count_ = 0;
}

std::optional<DocumentKey> PageDocuments::document_of(std::string_view token, bool may_bind) {
  if (!current_token_.empty()) {
    if (token == current_token_) return current_;
    return std::nullopt;
  }
  // A token already seen to end cannot bind again, so a late call from an ended document is
  // refused instead of claiming the new one.
  if (!may_bind || !is_document_token(token) || std::ranges::find(ended_tokens_, token) !=
                                                    ended_tokens_.end()) {
    return std::nullopt;
  }
  current_token_ = std::string(token);
  return current_;
}

std::optional<Responder> PageDocuments::receive(DocumentKey document, std::uint64_t id,
                                                Deliver deliver, bool takes_over) {
  if (document != current_) return std::nullopt;
  if (const auto running = running_.find(id); running != running_.end()) {
    // A duplicate only redirects the pending answer; the first copy's Responder still produces it.
    if (takes_over) running->second = std::move(deliver);
    return std::nullopt;
  }
  // Without this check, a copy that arrives after the answer would run the call a second time.
  if (answered_lately(id)) return std::nullopt;
  running_.emplace(id, std::move(deliver));
  return Responder([this, document, id](InvokeResponse response) {
    post_([this, document, id, response = std::move(response)]() mutable {
      finish(document, id, std::move(response));
    });
  });
}

void PageDocuments::finish(DocumentKey document, std::uint64_t id, InvokeResponse response) {
  const auto running = document == current_ ? running_.find(id) : running_.end();
  if (running == running_.end()) {
    if (response.undelivered) response.undelivered();
    return;
  }
  Deliver deliver = std::move(running->second);
  running_.erase(running);
  // The ring keeps the latest 256 ids, so the 257th answer overwrites slot 0.
  answered_[answered_count_++ % answered_.size()] = id;
  deliver(std::move(response));
}

bool PageDocuments::answered_lately(std::uint64_t id) const {
  const std::size_t held = std::min(answered_count_, answered_.size());
  return std::find(answered_.begin(), answered_.begin() + static_cast<std::ptrdiff_t>(held), id) !=
         answered_.begin() + static_cast<std::ptrdiff_t>(held);
}

void PageDocuments::notify(DocumentKey document, ChannelId id) {
  post_([this, document, id] {
    if (document != current_ || current_token_.empty()) return;
    evaluate_(channel_notify_script(current_token_, id));
  });
}

}  // namespace orlavie::shell
