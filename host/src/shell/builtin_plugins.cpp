#include "shell/builtin_plugins.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "process/process_plugin.hpp"
#include "shell/application.hpp"
#include "shell/channel.hpp"

namespace orlavie::shell {
namespace {

// The unsigned 32-bit member `name` of the call's JSON object.
std::optional<std::uint32_t> u32_argument(const InvokeBody& body, const char* name) {
  const auto* args = std::get_if<nlohmann::json>(&body);
  if (args == nullptr || !args->is_object()) return std::nullopt;
  const auto it = args->find(name);
  if (it == args->end() || !it->is_number_unsigned()) return std::nullopt;
  const auto value = it->get<std::uint64_t>();
  if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

std::string invalid_u32_argument(const char* name, std::string_view command) {
  return "invalid args `" + std::string(name) + "` for command `" + std::string(command) +
         "`: expected an unsigned 32-bit integer";
}

// A built-in plugin whose commands the permission tables name but no page of this program uses.
class NamedPlugin final : public Plugin {
 public:
  explicit NamedPlugin(std::string name) : name_(std::move(name)) {}
  std::string_view name() const override { return name_; }
  bool handle(Application& /*app*/, PluginCall& /*call*/) override { return false; }

 private:
  std::string name_;
};

// "app": "exit" ends the application as the process plugin's "exit" does; the permission tables
// of this program refuse it.
class AppPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "app"; }

  bool handle(Application& app, PluginCall& call) override {
    if (call.command != "exit") return false;
    process::run_exit_command(process::real_effects(app), call);
    return true;
  }
};

// "resources": "close" releases a page resource of the calling web view.
class ResourcesPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "resources"; }

  bool handle(Application& app, PluginCall& call) override {
    if (call.command != "close") return false;
    const auto rid = u32_argument(call.call.body, "rid");
    if (!rid) {
      call.responder.reject(invalid_u32_argument("rid", call.command));
      return true;
    }
    if (auto removed = app.webview_resources(call.caller.webview).remove(*rid); !removed) {
      call.responder.reject(removed.error());
    } else {
      call.responder.resolve(nlohmann::json(nullptr));
    }
    return true;
  }
};

// The channel plugin: "fetch" hands the calling document what the host queued on one of its
// channels.
class ChannelPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "__CHANNEL__"; }

  bool handle(Application& app, PluginCall& call) override {
    if (call.command != "fetch") return false;
    const auto id = u32_argument(call.call.body, "id");
    if (!id) {
      call.responder.reject(invalid_u32_argument("id", call.command));
    } else {
      call.responder.resolve(app.documents().channels().take(call.call.document, *id));
    }
    return true;
  }
};

}  // namespace

std::vector<std::unique_ptr<Plugin>> make_builtin_plugins() {
  std::vector<std::unique_ptr<Plugin>> out;
  for (const char* name : {"path", "event", "window", "webview"}) {
    out.push_back(std::make_unique<NamedPlugin>(name));
  }
  out.push_back(std::make_unique<AppPlugin>());
  out.push_back(std::make_unique<ResourcesPlugin>());
  for (const char* name : {"image", "menu"}) out.push_back(std::make_unique<NamedPlugin>(name));
  out.push_back(std::make_unique<ChannelPlugin>());
  return out;
}

}  // namespace orlavie::shell
