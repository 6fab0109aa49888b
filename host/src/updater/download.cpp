/*
 * Reads the arguments of the three update commands, downloads a found update's package into memory
 * and verifies its signature before it is installed or kept. A downloading command goes through
 * read_download_arguments, then prepare_download, which makes a private copy of the stored found
 * update with the call's overrides. download_package then runs the transfer, whose head, body and
 * end handlers share one Progress record on the network thread. download_verified checks the
 * signature on a worker, and each command finishes from there. Every installation, including
 * "install" of kept bytes, goes through the context's single installer, so installations run one
 * at a time.
 */
#include "updater/download.hpp"

#include <algorithm>
#include <limits>
#include <memory>

#include "updater/download_events.hpp"
#include "updater/http_fields.hpp"
#include "updater/minisign.hpp"

namespace orlavie::updater {
namespace {

using Json = nlohmann::json;

// Builds the command's refusal text, for example "invalid args `rid` for command `install`:
// expected an unsigned 32-bit integer".
std::string invalid_args(std::string_view name, std::string_view command, std::string_view reason) {
  return "invalid args `" + std::string(name) + "` for command `" + std::string(command) +
         "`: " + std::string(reason);
}

// The call's arguments are the members of one object.
const Json& arguments_of(const shell::InvokeBody& body) {
  // A body that is not a JSON object reads as an object without members. Required arguments such
  // as rid are then refused with the usual invalid-args text. The static object lives for the
  // whole program, so the returned reference never dangles.
  static const Json kNone = Json::object();
  const auto* args = std::get_if<Json>(&body);
  return args != nullptr && args->is_object() ? *args : kNone;
}

// The member `key`, or null when it is absent or null.
const Json* member(const Json& args, std::string_view key) {
  // An explicit null counts as absent, so "timeout": null leaves the found update's own time limit
  // in place.
  const auto it = args.find(key);
  return it == args.end() || it->is_null() ? nullptr : &*it;
}

// An integer that is not negative, whether the JSON value holds it as signed or unsigned.
std::optional<std::uint64_t> unsigned_integer(const Json& value) {
  // nlohmann may keep a non-negative integer in either its signed or unsigned slot, so both are
  // accepted. A negative number such as -5, or any floating value such as 1.0, gives nullopt.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

std::expected<shell::ResourceId, std::string> read_id(const Json& args, std::string_view key,
                                                      std::string_view command) {
  const Json* value = member(args, key);
  const auto id = value != nullptr ? unsigned_integer(*value) : std::nullopt;
  // A value above ResourceId's maximum is refused with the same text as a missing or mistyped one.
  if (!id || *id > std::numeric_limits<shell::ResourceId>::max()) {
    return std::unexpected(invalid_args(key, command, "expected an unsigned 32-bit integer"));
  }
  return static_cast<shell::ResourceId>(*id);
}

// Has three outcomes: absent gives nullopt, which keeps the found update's flag; a boolean gives
// that value; anything else is an error.
std::expected<std::optional<bool>, std::string> read_restart(const Json& args,
                                                             std::string_view command) {
  const Json* value = member(args, "restartAfterInstall");
  if (value == nullptr) return std::nullopt;
  if (!value->is_boolean()) {
    return std::unexpected(invalid_args("restartAfterInstall", command, "expected a boolean"));
  }
  return value->get<bool>();
}

bool is_success(long status) {
  return status >= 200 && status <= 299;
}

// Folds only ASCII letters of `a`, and `lower_case` must already be lower case. ranges::equal also
// compares lengths, so "Accept-Encoding" does not match "accept".
bool equal_ignoring_case(std::string_view a, std::string_view lower_case) {
  return std::ranges::equal(a, lower_case, [](unsigned char x, unsigned char y) {
    return (x >= 'A' && x <= 'Z' ? x - 'A' + 'a' : x) == y;
  });
}

// A download's headers: the pairs in their order, each checked, names in lower case; a name that
// comes again keeps all its values.
std::expected<shell::Headers, std::string> download_headers(
    const std::vector<std::pair<std::string, std::string>>& pairs) {
  shell::Headers out;
  out.reserve(pairs.size());
  // The first pair that fails a check refuses the whole list. Repeated names are kept in order, so
  // two "X-Token" pairs become two "x-token" entries.
  for (const auto& [name, value] : pairs) {
    if (!is_valid_field_name(name)) return std::unexpected(std::string(kInvalidHeaderName));
    if (!is_valid_field_value(value)) return std::unexpected(std::string(kInvalidHeaderValue));
    std::string lower = name;
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) {
      return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    out.emplace_back(std::move(lower), value);
  }
  return out;
}

// What the answer's "Content-Length" headers say of its body.
struct AnnouncedLength {
  std::optional<std::uint64_t> length;  // for the "Started" event
  // False when a value is unusable or two values differ. libcurl then frames the body by its own
  // reading of the last value, which takes the digits that "12a" begins with and cuts the body
  // there, so the bytes received may be only part of the package.
  bool reliable = true;
};

// With no Content-Length the result is a null length that is still reliable. Values "10" and "10"
// give length 10. Values "10" and "12", or any value the parser refuses, stop the scan at once and
// give a null length that is not reliable.
AnnouncedLength announced_length(const shell::Headers& headers) {
  AnnouncedLength out;
  for (const auto& [name, value] : headers) {
    if (!equal_ignoring_case(name, "content-length")) continue;
    const auto length = parse_content_length(value);
    if (!length || (out.length && *out.length != *length)) return {std::nullopt, false};
    out.length = length;
  }
  return out;
}

UpdateToInstall update_to_install(const FoundUpdate& update) {
  return UpdateToInstall{update.app_name,         update.version,
                         update.install_mode,     update.restart_after_install,
                         update.launch_arguments, {}};
}

std::expected<void, std::string> verify(std::span<const std::uint8_t> bytes,
                                        const FoundUpdate& update) {
  // This build does not require the signature to name the version it was signed for.
  return verify_update_signature(bytes, update.pubkey, update.signature, update.version, false);
}

// A downloaded package that passed its signature check, with the private copy of its update.
struct VerifiedPackage {
  // VerifiedPackage is shared by pointer so that the network thread's handler, the worker's task
  // and finally `done` can all hold the same update and bytes without copying the buffer.
  FoundUpdate update;
  DownloadBuffer bytes;
};
using VerifiedOutcome = std::expected<std::shared_ptr<VerifiedPackage>, std::string>;

// Downloads the package of the call's private copy of its found update, then verifies it on a
// worker and gives `done` the outcome there.
void download_verified(const shell::InvokeBody& body, std::string_view command,
                       shell::ResourceTable& resources, const UpdateCommandContext& context,
                       UpdateThreads threads, const shell::ChannelScope& channels,
                       std::function<void(VerifiedOutcome)> done) {
  // Refused arguments, and ids that name no found update, reach `done` at once on the calling
  // thread, before any transfer starts.
  auto args = read_download_arguments(body, command, channels);
  if (!args) return done(std::unexpected(std::move(args.error())));
  auto update = prepare_download(resources, *args);
  if (!update) return done(std::unexpected(std::move(update.error())));
  auto package = std::make_shared<VerifiedPackage>();
  package->update = std::move(*update);
  // A message the channel cannot deliver is dropped by it; the download goes on either way.
  const auto send_event = [channel = *args->on_event](std::string event) {
    channel.send_text(shell::JsonText::written(std::move(event)));
  };
  const auto downloaded = [package, threads, done = std::move(done)](DownloadOutcome bytes) {
    // DownloadBuffer can only be moved. Keeping the outcome behind a shared pointer keeps the
    // worker's lambda copyable.
    auto outcome = std::make_shared<DownloadOutcome>(std::move(bytes));
    // The signature check runs on a worker instead of on the network thread that delivered the
    // bytes.
    threads.workers.spawn([package, outcome, done] {
      if (!*outcome) return done(std::unexpected(std::move(outcome->error())));
      package->bytes = std::move(**outcome);
      if (auto verified = verify(package->bytes.bytes(), package->update); !verified) {
        return done(std::unexpected(std::move(verified.error())));
      }
      done(package);
    });
  };
  download_package(package->update, context.download, send_event, threads.client, downloaded);
}

}  // namespace

std::expected<DownloadArguments, std::string> read_download_arguments(const shell::InvokeBody& body,
                                                                      std::string_view command,
                                                                      const shell::ChannelScope& channels) {
  // Checks run in a fixed order: rid, onEvent, headers, timeout, and then restartAfterInstall. The
  // first failure is the one reported.
  const Json& args = arguments_of(body);
  DownloadArguments out;
  auto rid = read_id(args, "rid", command);
  if (!rid) return std::unexpected(std::move(rid.error()));
  out.rid = *rid;

  const Json* on_event = member(args, "onEvent");
  // A missing onEvent is passed on as JSON null, so Channel::from_argument decides whether that is
  // refused.
  auto channel = shell::Channel::from_argument(on_event != nullptr ? *on_event : Json(), channels);
  if (!channel) return std::unexpected(invalid_args("onEvent", command, channel.error()));
  out.on_event = *channel;

  if (const Json* headers = member(args, "headers")) {
    const auto pair_of_strings = [](const Json& pair) {
      return pair.is_array() && pair.size() == 2 && pair[0].is_string() && pair[1].is_string();
    };
    // Every element is checked before any is copied, so [["a","b"],["c"]] is refused whole.
    if (!headers->is_array() || !std::ranges::all_of(*headers, pair_of_strings)) {
      return std::unexpected(
          invalid_args("headers", command, "expected a list of [name, value] pairs of strings"));
    }
    auto& pairs = out.headers.emplace();
    for (const auto& pair : *headers) pairs.emplace_back(pair[0], pair[1]);
  }
  if (const Json* timeout = member(args, "timeout")) {
    const auto ms = unsigned_integer(*timeout);
    if (!ms) {
      return std::unexpected(
          invalid_args("timeout", command, "expected an unsigned integer (milliseconds)"));
    }
    using Rep = std::chrono::milliseconds::rep;
    // The unsigned value is clamped to the largest count milliseconds can hold before the cast, so
    // 18446744073709551615 becomes that maximum instead of wrapping to a negative limit.
    out.timeout = std::chrono::milliseconds(static_cast<Rep>(
        std::min<std::uint64_t>(*ms, static_cast<std::uint64_t>(std::numeric_limits<Rep>::max()))));
  }
  // Only "download_and_install" reads restartAfterInstall. For "download" the member is ignored,
  // not refused.
  if (command == "download_and_install") {
    auto restart = read_restart(args, command);
    if (!restart) return std::unexpected(std::move(restart.error()));
    out.restart_after_install = *restart;
  }
  return out;
}

std::expected<InstallArguments, std::string> read_install_arguments(const shell::InvokeBody& body) {
  constexpr std::string_view kCommand = "install";
  const Json& args = arguments_of(body);
  InstallArguments out;
  // Checks updateRid, then bytesRid, then restartAfterInstall, and reports the first failure.
  auto update_rid = read_id(args, "updateRid", kCommand);
  if (!update_rid) return std::unexpected(std::move(update_rid.error()));
  auto bytes_rid = read_id(args, "bytesRid", kCommand);
  if (!bytes_rid) return std::unexpected(std::move(bytes_rid.error()));
  auto restart = read_restart(args, kCommand);
  if (!restart) return std::unexpected(std::move(restart.error()));
  out.update_rid = *update_rid;
  out.bytes_rid = *bytes_rid;
  out.restart_after_install = *restart;
  return out;
}

std::string invalid_resource_id(shell::ResourceId id) {
  return "The resource id " + std::to_string(id) + " is invalid.";
}

std::expected<FoundUpdate, std::string> prepare_download(const shell::ResourceTable& resources,
                                                         const DownloadArguments& args) {
  // The lookup also fails when the id names an entry of another type, so both cases give the same
  // invalid-id text.
  const auto found = resources.get<FoundUpdate>(args.rid);
  if (!found) return std::unexpected(invalid_resource_id(args.rid));
  // Overrides go into this copy only. The stored found update keeps its values, so a later call
  // with the same rid starts from the original again.
  FoundUpdate copy = **found;
  // Headers given in the call replace the found update's list entirely. When absent, that list is
  // sent unchanged.
  if (args.headers) {
    auto headers = download_headers(*args.headers);
    if (!headers) return std::unexpected(std::move(headers.error()));
    copy.request_headers = std::move(*headers);
  }
  if (args.timeout) copy.timeout = args.timeout;
  if (args.restart_after_install) copy.restart_after_install = *args.restart_after_install;
  return copy;
}

void download_package(const FoundUpdate& update, const DownloadSettings& settings,
                      std::function<void(std::string event)> send_event, HttpClient& client,
                      std::function<void(DownloadOutcome)> done) {
  shell::Headers headers = update.request_headers;
  const bool has_accept = std::ranges::any_of(
      headers, [](const auto& header) { return equal_ignoring_case(header.first, "accept"); });
  if (!has_accept) headers.emplace_back("accept", "application/octet-stream");

  std::optional<shell::Url> proxy;
  if (update.proxy) {
    // The proxy is kept as text on the update and parsed here. A bad proxy calls `done` at once on
    // the calling thread.
    auto parsed = shell::parse_url(*update.proxy);
    if (!parsed) return done(std::unexpected(std::move(parsed.error())));
    proxy = std::move(*parsed);
  }

  // What the transfer has seen so far; its handlers share it, one at a time.
  struct Progress {
    // Stays 0 until a head arrives, which lets on_done tell "no head seen" apart from a refused
    // status.
    long status = 0;
    std::optional<DownloadCollector> collector;
    std::optional<std::string> held_error;
    bool end_reliable = true;
  };
  auto progress = std::make_shared<Progress>();
  // Returning false refuses a non-2xx answer's body, and on_done then reports the status. The
  // collector exists only after a head was accepted.
  const auto on_head = [progress, send_event = std::move(send_event)](const ResponseHead& head) {
    progress->status = head.status;
    if (!is_success(head.status)) return false;
    const auto announced = announced_length(head.headers);
    progress->end_reliable = announced.reliable;
    progress->collector.emplace(announced.length, send_event);
    return true;
  };
  // Uses the collector without checking, so it relies on a body chunk arriving only after on_head
  // accepted the head.
  const auto on_body = [progress](std::span<const std::uint8_t> chunk) {
    auto held = progress->collector->append(chunk);
    // Keeps the collector's own error, for example running out of memory, so on_done reports it
    // instead of the transfer's abort text that the false return causes.
    if (!held) progress->held_error = std::move(held.error());
    return held.has_value();
  };
  const std::string url = update.download_url.serialize();
  const auto on_done = [progress, url,
                        done](std::expected<HttpClient::Transfer, std::string> transfer) {
    auto& p = *progress;
    // The order of checks decides which error is shown: a refused status wins over everything
    // else. A 404 is reported as a status even when the transfer also failed.
    if (p.status != 0 && !is_success(p.status)) {
      return done(std::unexpected(download_status_error(static_cast<int>(p.status))));
    }
    if (p.held_error) return done(std::unexpected(std::move(*p.held_error)));
    if (!transfer) return done(std::unexpected(std::move(transfer.error())));
    // The transfer ended without error, but no head was ever accepted.
    if (!p.collector) return done(std::unexpected("request to " + url + " failed: no answer"));
    // Checked only after everything else succeeded: a body is refused even when its length
    // happened to match, because its end cannot be trusted.
    if (!p.end_reliable) {
      return done(std::unexpected("request to " + url +
                                  " failed: the answer's Content-Length is not one plain number, "
                                  "so where its body ends is unknown"));
    }
    done(p.collector->finish());
  };
  auto started =
      client.get(HttpClientSettings{settings.user_agent, update.timeout, std::move(proxy),
                                    settings.root_certificates, settings.environment},
                 url, headers, {on_head, on_body, on_done});
  // A transfer that cannot start gives its error to `done` on the calling thread.
  if (!started) done(std::unexpected(std::move(started.error())));
}

void run_download_and_install_command(const shell::InvokeBody& body,
                                      shell::ResourceTable& resources,
                                      const UpdateCommandContext& context, UpdateThreads threads,
                                      std::function<void(std::expected<void, std::string>)> done,
                                      const shell::ChannelScope& channels) {
  download_verified(body, "download_and_install", resources, context, threads, channels,
                    [context, done = std::move(done)](VerifiedOutcome package) {
                      if (!package) return done(std::unexpected(std::move(package.error())));
                      const auto& [update, bytes] = **package;
                      // The installation waits for its turn in the single installer. The bytes and
                      // the update are read from the package, which the lambda's parameter keeps
                      // alive until run returns.
                      done(context.single_installer->run([&] {
                        return install_update_windows(bytes.bytes(), update_to_install(update),
                                                      context.install_effects());
                      }));
                    });
}

void run_download_command(const shell::InvokeBody& body, shell::ResourceTable& resources,
                          const UpdateCommandContext& context, UpdateThreads threads,
                          std::function<void(shell::Outcome<shell::ResourceId>)> done,
                          const shell::ChannelScope& channels) {
  download_verified(
      body, "download", resources, context, threads, channels,
      [&resources, done = std::move(done)](VerifiedOutcome package) {
        if (!package) return done(std::unexpected(std::move(package.error())));
        const auto rid =
            resources.add(std::make_shared<InstallerBytes>(std::move((*package)->bytes)));
        shell::Outcome<shell::ResourceId> outcome(rid);
        // If the answer never reaches the page, the entry is removed so the package does not stay
        // in memory under an id nobody holds.
        outcome.undelivered = [&resources, rid] { (void)resources.remove(rid); };
        done(std::move(outcome));
      });
}

std::expected<void, std::string> run_install_command(const shell::InvokeBody& body,
                                                     shell::ResourceTable& resources,
                                                     const UpdateCommandContext& context) {
  auto args = read_install_arguments(body);
  if (!args) return std::unexpected(std::move(args.error()));
  // The ids are looked up in this call's turn: after an earlier installation's failed launch has
  // released the page resources, they name nothing, as they would for a later call.
  return context.single_installer->run([&]() -> std::expected<void, std::string> {
    const auto found = resources.get<FoundUpdate>(args->update_rid);
    if (!found) return std::unexpected(invalid_resource_id(args->update_rid));
    const auto bytes = resources.get<InstallerBytes>(args->bytes_rid);
    if (!bytes) return std::unexpected(invalid_resource_id(args->bytes_rid));
    // The entries stay in the table through every failure before the installation releases
    // them; these references keep them alive while it runs.
    FoundUpdate update = **found;
    // The override applies to this copy only, as with prepare_download.
    if (args->restart_after_install) update.restart_after_install = *args->restart_after_install;
    const std::span<const std::uint8_t> package = (*bytes)->bytes.bytes();
    // The bytes are checked again against the found update that updateRid names. That update can
    // differ from the one the bytes were downloaded for, so the earlier check does not cover this
    // pair.
    if (auto verified = verify(package, update); !verified) return verified;
    return install_update_windows(package, update_to_install(update), context.install_effects());
  });
}

}  // namespace orlavie::updater
