#include "updater/updater_plugin.hpp"

#include <optional>

#include "updater/settings.hpp"

namespace orlavie::updater {
namespace {

class UpdaterPlugin final : public shell::Plugin {
 public:
  std::string_view name() const override { return "updater"; }

  std::expected<void, std::string> setup(shell::Application& /*app*/,
                                         const nlohmann::json& settings) override {
    auto parsed = parse_updater_settings(settings);
    if (!parsed) return std::unexpected(parsed.error());
    settings_ = std::move(*parsed);
    return {};
  }

  // The update commands come with the update check and installation.
  bool handle(shell::Application& /*app*/, shell::PluginCall& /*call*/) override { return false; }

 private:
  std::optional<UpdaterSettings> settings_;
};

}  // namespace

std::unique_ptr<shell::Plugin> make_updater_plugin() { return std::make_unique<UpdaterPlugin>(); }

}  // namespace orlavie::updater
