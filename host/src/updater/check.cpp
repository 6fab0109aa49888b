/*
 * Reads the arguments of the check command, asks each configured update endpoint in turn over
 * HTTP, and turns the first usable manifest that names a newer version into a found update. An
 * EndpointLoop keeps itself alive through the shared pointers captured by its transfer handlers
 * and worker tasks. The head and body handlers fill a shared Answer. The done handler hands that
 * Answer to a worker, which parses it and then ends the check or asks the next endpoint.
 * run_check_command stores a found update in the resource table and answers with a summary that
 * carries its id, with JSON null when there is no update, or with an error.
 */
#include "updater/check.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>

#include "shell/json_limits.hpp"
#include "updater/endpoint.hpp"
#include "updater/http_fields.hpp"

namespace orlavie::updater {
namespace {

using Json = nlohmann::json;

std::string invalid_args(std::string_view name, std::string_view reason) {
  return "invalid args `" + std::string(name) + "` for command `check`: " + std::string(reason);
}

// The argument `key`, or null when it is absent or null.
const Json* argument(const Json& args, std::string_view key) {
  // An explicit JSON null counts as absent, so `"timeout": null` leaves the default in place.
  const auto it = args.find(key);
  return it == args.end() || it->is_null() ? nullptr : &*it;
}

}  // namespace

// A body that is not an object yields the defaults. The argument types are checked in the order
// headers, timeout, proxy, target, and the first failure is returned. Header pairs go through
// request_headers even when there are none, and the proxy is parsed only after every type check
// has passed.
std::expected<CheckArguments, std::string> read_check_arguments(const shell::InvokeBody& body) {
  CheckArguments out;
  std::vector<std::pair<std::string, std::string>> pairs;
  // Arguments are the members of an object; any other body carries none.
  const auto* args = std::get_if<Json>(&body);
  if (args != nullptr && args->is_object()) {
    if (const Json* headers = argument(*args, "headers")) {
      // For example, [["x-a","1"]] passes, while [["x-a",1]] or [["x-a"]] fails.
      const auto pair_of_strings = [](const Json& pair) {
        return pair.is_array() && pair.size() == 2 && pair[0].is_string() && pair[1].is_string();
      };
      if (!headers->is_array() || !std::ranges::all_of(*headers, pair_of_strings)) {
        return std::unexpected(
            invalid_args("headers", "expected a list of [name, value] pairs of strings"));
      }
      for (const auto& pair : *headers) pairs.emplace_back(pair[0], pair[1]);
    }
    if (const Json* timeout = argument(*args, "timeout")) {
      // is_number_integer refuses 1.5, and a signed integer must not be negative, so -1 is refused
      // while 0 is accepted.
      if (!timeout->is_number_integer() ||
          (!timeout->is_number_unsigned() && timeout->get<std::int64_t>() < 0)) {
        return std::unexpected(
            invalid_args("timeout", "expected an unsigned integer (milliseconds)"));
      }
      using Rep = std::chrono::milliseconds::rep;
      // A millisecond count above the largest milliseconds::rep, such as 2^64-1, is clamped to
      // that maximum instead of wrapping.
      const auto ms = timeout->get<std::uint64_t>();
      out.timeout = std::chrono::milliseconds(static_cast<Rep>(std::min<std::uint64_t>(
          ms, static_cast<std::uint64_t>(std::numeric_limits<Rep>::max()))));
    }
    if (const Json* proxy = argument(*args, "proxy")) {
      if (!proxy->is_string()) return std::unexpected(invalid_args("proxy", "expected a string"));
      out.proxy_text = proxy->get<std::string>();
    }
    if (const Json* target = argument(*args, "target")) {
      if (!target->is_string()) return std::unexpected(invalid_args("target", "expected a string"));
      out.target = target->get<std::string>();
    }
  }

  auto headers = request_headers(pairs);
  if (!headers) return std::unexpected(headers.error());
  out.headers = std::move(*headers);
  // The proxy text must be an absolute URL with an authority; parse_url's error, such as "URL
  // without an authority", is returned as it is.
  if (out.proxy_text) {
    auto proxy = shell::parse_url(*out.proxy_text);
    if (!proxy) return std::unexpected(proxy.error());
    out.proxy = std::move(*proxy);
  }
  return out;
}

// Any stamp outside the five kinds becomes "unknown"; for example "snap" gives "unknown".
std::string installer_kind_or_unknown(std::string_view stamp) {
  static constexpr std::array<std::string_view, 5> kKinds{"deb", "rpm", "appimage", "msi", "nsis"};
  return std::ranges::find(kKinds, stamp) != kKinds.end() ? std::string(stamp) : "unknown";
}

// ("linux", "x86_64", "deb") gives ["linux-x86_64-deb", "linux-x86_64"], tried in that order; an
// unknown kind gives only "linux-x86_64".
std::vector<std::string> fallback_platform_keys(std::string_view os_name, std::string_view arch,
                                                std::string_view installer_kind) {
  const std::string base = std::string(os_name) + "-" + std::string(arch);
  if (installer_kind == "unknown") return {base};
  return {base + "-" + std::string(installer_kind), base};
}

std::expected<PlatformEntry, std::string> choose_platform(
    const UpdateManifest& manifest, const std::optional<std::string>& target,
    const std::vector<std::string>& fallback_keys) {
  // A manifest without a platforms object carries one url and signature at its top level.
  if (!manifest.platforms) {
    // The reader guarantees both when there are no platforms.
    return PlatformEntry{manifest.url.value_or(shell::Url{}), manifest.signature.value_or("")};
  }
  const auto& platforms = *manifest.platforms;
  // An explicit target is looked up alone; the fallback keys are not tried.
  if (target) {
    const auto it = platforms.find(*target);
    if (it == platforms.end()) {
      return std::unexpected("the platform `" + *target +
                             "` was not found in the response `platforms` object");
    }
    return it->second;
  }
  std::string tried;
  // The keys tried are gathered for the error, for example keys a and b give "a", "b" in quotes.
  for (const auto& key : fallback_keys) {
    if (const auto it = platforms.find(key); it != platforms.end()) return it->second;
    tried += (tried.empty() ? "\"" : ", \"") + key + "\"";
  }
  return std::unexpected("None of the fallback platforms `[" + tried +
                         "]` were found in the response `platforms` object");
}

namespace {

// The update a manifest announces, when it is newer than the running version.
CheckOutcome announced_update(UpdateManifest manifest, Json raw, const CheckArguments& args,
                              const CheckContext& context, std::filesystem::path install_dir,
                              std::string target) {
  // A version that is not newer ends with no update before any platform is chosen, so a missing
  // platform entry is then no error.
  if (!is_update(context.current_version, manifest.version)) return std::nullopt;
  auto entry = choose_platform(
      manifest, args.target,
      fallback_platform_keys(context.os_name, context.arch, context.installer_kind));
  if (!entry) return std::unexpected(std::move(entry.error()));
  // The date is formatted here only to check it; a date that cannot be formatted fails the whole
  // check.
  if (manifest.pub_date) {
    if (auto date = format_rfc3339(*manifest.pub_date); !date) return std::unexpected(date.error());
  }

  FoundUpdate update;
  update.current_version = context.current_version_text;
  update.version = manifest.version.to_string();
  update.date = std::move(manifest.pub_date);
  update.notes = std::move(manifest.notes);
  update.target = std::move(target);
  update.download_url = std::move(entry->url);
  update.signature = std::move(entry->signature);
  update.raw_json = std::move(raw);
  update.request_headers = args.headers;
  update.proxy = args.proxy_text;
  update.app_name = context.app_name;
  update.pubkey = context.pubkey;
  update.install_mode = context.install_mode;
  update.launch_arguments = context.launch_arguments;
  update.install_dir = std::move(install_dir);
  return update;
}

// One check as it goes from endpoint to endpoint. It holds itself through its transfer's
// handlers and its workers' tasks, and ends with the last of them.
class EndpointLoop : public std::enable_shared_from_this<EndpointLoop> {
 public:
  EndpointLoop(CheckArguments args, CheckContext context, UpdateThreads threads,
               std::filesystem::path install_dir, std::function<void(CheckOutcome)> done)
      : args_(std::move(args)),
        context_(std::move(context)),
        threads_(threads),
        install_dir_(std::move(install_dir)),
        done_(std::move(done)) {
    // The caller's headers are sent, plus an accept header for JSON unless one is already present.
    request_ = args_.headers;
    if (find_header(request_, "accept") == nullptr) {
      request_.emplace_back("accept", "application/json");
    }
    // The target fills the endpoint template and is stored on the update; it defaults to the OS
    // name.
    target_ = args_.target.value_or(context_.os_name);
  }

  // Asks the endpoint `index`, or ends the check when every endpoint has been asked.
  void ask(std::size_t index) {
    // Past the last endpoint, the check fails with the last remembered failure, or with
    // kNoValidRelease when none was remembered.
    if (index == context_.endpoints.size()) {
      if (remembered_) return end(std::unexpected(std::move(*remembered_)));
      return end(std::unexpected(std::string(kNoValidRelease)));
    }
    const std::string version = encode_version(context_.current_version.to_string());
    const EndpointValues values{version, target_, context_.arch, context_.installer_kind};
    // The endpoint template is filled and then parsed again. A filled address that does not parse
    // ends the whole check instead of moving to the next endpoint.
    auto url = shell::parse_url(fill_endpoint(context_.endpoints[index].serialize(), values));
    if (!url) return end(std::unexpected(url.error()));
    std::string address = url->serialize();

    auto answer = std::make_shared<Answer>();
    const auto on_head = [answer](const ResponseHead& head) {
      answer->status = head.status;
      // Only an answer that carries a manifest is read on.
      if (head.status < 200 || head.status > 299 || head.status == 204) return false;
      answer->too_large = head.content_length && *head.content_length > kMaxManifestBytes;
      return !answer->too_large;
    };
    const auto on_body = [answer](std::span<const std::uint8_t> chunk) {
      // The running total is checked, so a body of exactly kMaxManifestBytes is accepted and one
      // byte more sets too_large.
      answer->too_large = answer->body.size() + chunk.size() > kMaxManifestBytes;
      if (!answer->too_large) answer->body.append(chunk.begin(), chunk.end());
      return !answer->too_large;
    };
    // Reading the answer may take a while (up to 16 MiB of JSON): a worker does it.
    const auto on_done = [self = shared_from_this(), index, address,
                          answer](std::expected<HttpClient::Transfer, std::string> transfer) {
      self->threads_.workers.spawn([self, index, address, answer, transfer = std::move(transfer)] {
        self->read(index, address, std::move(*answer), transfer);
      });
    };
    const HttpClientSettings settings{context_.user_agent, args_.timeout, args_.proxy,
                                      context_.root_certificates, context_.environment};
    // A transfer that cannot start ends the check with its error; the next endpoint is not tried.
    auto started = threads_.client.get(settings, address, request_, {on_head, on_body, on_done});
    if (!started) end(std::unexpected(std::move(started.error())));
  }

 private:
  // What one endpoint answered, as far as the check reads it.
  struct Answer {
    // Set only when a head arrives, so 0 marks a transfer that got no head.
    long status = 0;  // 0 until a head arrived
    std::string body;
    bool too_large = false;
  };

  void read(std::size_t index, const std::string& address, Answer answer,
            const std::expected<HttpClient::Transfer, std::string>& transfer) {
    if (answer.status == 0) {  // no answer at all
      // With no head, the transfer's error is remembered, or a generic message when the transfer
      // itself reported success; the next endpoint is then asked.
      remembered_ = transfer ? std::string("request to " + address + " failed") : transfer.error();
      return ask(index + 1);
    }
    // A non-2xx status moves on without touching remembered_, so an earlier endpoint's failure
    // stays the one reported.
    if (answer.status < 200 || answer.status > 299) return ask(index + 1);
    // 204 means no update and stops the loop, even if endpoints remain.
    if (answer.status == 204) return end(std::nullopt);
    if (!transfer) return end(std::unexpected(transfer.error()));
    if (answer.too_large) {
      return end(std::unexpected("request to " + address +
                                 " failed: the answer's body is larger than " +
                                 std::to_string(kMaxManifestBytes) + " bytes"));
    }
    // Malformed JSON ends the check, while well-formed JSON that is not a manifest is remembered
    // and the next endpoint is asked.
    auto json = shell::parse_outside_json(answer.body);
    if (!json) {
      return end(
          std::unexpected("error decoding the answer from " + address + ": " + json.error()));
    }
    auto manifest = read_update_manifest(*json);
    if (!manifest) {
      remembered_ = std::move(manifest.error());
      return ask(index + 1);
    }
    // install_dir_ and target_ are moved out because the loop ends here.
    end(announced_update(std::move(*manifest), std::move(*json), args_, context_,
                         std::move(install_dir_), std::move(target_)));
  }

  void end(CheckOutcome outcome) {
    // done_ is moved into a local first, so the loop no longer holds the callback or anything it
    // captured once end returns.
    auto done = std::move(done_);
    done(std::move(outcome));
  }

  CheckArguments args_;
  CheckContext context_;
  UpdateThreads threads_;
  std::filesystem::path install_dir_;
  std::function<void(CheckOutcome)> done_;
  shell::Headers request_;
  std::string target_;
  // The failure of the last endpoint that gave no answer or an unreadable manifest.
  std::optional<std::string> remembered_;
};

}  // namespace

void check_for_update(CheckArguments args, CheckContext context, UpdateThreads threads,
                      std::function<void(CheckOutcome)> done) {
  // The preconditions are checked in order: at least one endpoint, a known executable path, then a
  // non-empty parent directory.
  if (context.endpoints.empty()) return done(std::unexpected(std::string(kNoEndpoints)));
  if (!context.executable_path) return done(std::unexpected(context.executable_path.error()));
  // For example, "/opt/app/app" gives "/opt/app"; a bare file name has an empty parent and fails
  // with kNoExtractPath.
  auto install_dir = context.executable_path->parent_path();
  if (install_dir.empty()) return done(std::unexpected(std::string(kNoExtractPath)));
  // The loop must be created by make_shared because ask calls shared_from_this. The temporary is
  // dropped after ask(0), and the handlers keep the loop alive.
  std::make_shared<EndpointLoop>(std::move(args), std::move(context), threads,
                                 std::move(install_dir), std::move(done))
      ->ask(0);
}

// ordered_json keeps the keys in insertion order. "date" is null when there is no date or it
// cannot be formatted, and "body" is null when there are no notes.
nlohmann::ordered_json update_summary(shell::ResourceId rid, const FoundUpdate& update) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["rid"] = rid;
  out["currentVersion"] = update.current_version;
  out["version"] = update.version;
  out["date"] = nullptr;
  if (update.date) {
    if (auto date = format_rfc3339(*update.date)) out["date"] = *date;
  }
  out["body"] =
      update.notes ? nlohmann::ordered_json(*update.notes) : nlohmann::ordered_json(nullptr);
  out["rawJson"] = nlohmann::ordered_json(update.raw_json);
  return out;
}

void run_check_command(const shell::InvokeBody& body, CheckContext context,
                       shell::ResourceTable& resources, UpdateThreads threads, CheckAnswer answer) {
  auto args = read_check_arguments(body);
  if (!args) return answer(std::unexpected(std::move(args.error())));
  check_for_update(std::move(*args), std::move(context), threads,
                   [&resources, answer = std::move(answer)](CheckOutcome found) {
                     if (!found) return answer(std::unexpected(std::move(found.error())));
                     if (!*found) return answer(shell::JsonText::of(Json(nullptr)));
                     auto update = std::make_shared<FoundUpdate>(std::move(**found));
                     // The update stays in the table under rid until the page or the undelivered
                     // hook removes it.
                     const auto rid = resources.add(update);
                     shell::Outcome<shell::JsonText> summary(
                         shell::JsonText::of(update_summary(rid, *update)));
                     // If the summary never reaches the page, the entry is removed, so the table
                     // keeps no update whose id nobody holds.
                     summary.undelivered = [&resources, rid] { (void)resources.remove(rid); };
                     answer(std::move(summary));
                   });
}

}  // namespace orlavie::updater
