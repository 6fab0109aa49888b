#include "shell/builtin_plugins.hpp"

#include <string>

namespace orlavie::shell {
namespace {

// A built-in plugin whose commands the permission tables name but no page of this program uses.
class NamedPlugin final : public Plugin {
 public:
  explicit NamedPlugin(std::string name) : name_(std::move(name)) {}
  std::string_view name() const override { return name_; }
  bool handle(Application& /*app*/, PluginCall& /*call*/) override { return false; }

 private:
  std::string name_;
};

}  // namespace

std::vector<std::unique_ptr<Plugin>> make_builtin_plugins() {
  std::vector<std::unique_ptr<Plugin>> out;
  for (const char* name :
       {"path", "event", "window", "webview", "app", "resources", "image", "menu", "__CHANNEL__"}) {
    out.push_back(std::make_unique<NamedPlugin>(name));
  }
  return out;
}

}  // namespace orlavie::shell
