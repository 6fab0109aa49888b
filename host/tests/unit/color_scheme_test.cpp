// The desktop's light or dark setting as the settings portal delivers it.
#include "platform/linux/color_scheme.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace orlavie::platform::linux_theme {
namespace {

struct Case {
  const char* name;
  const char* value;  // GVariant text form
  std::optional<bool> dark;
};

const Case kCases[] = {
    // Read answers (v) holding a variant that holds the number.
    {"read_reply_prefer_dark_is_dark", "(<<uint32 1>>,)", true},
    {"read_reply_prefer_light_is_light", "(<<uint32 2>>,)", false},
    {"read_reply_no_preference_is_light", "(<<uint32 0>>,)", false},
    // ReadOne answers (v) holding the number; SettingChanged carries the bare variant.
    {"read_one_reply_prefer_dark_is_dark", "(<uint32 1>,)", true},
    {"changed_value_prefer_dark_is_dark", "<uint32 1>", true},
    {"bare_number_prefer_dark_is_dark", "uint32 1", true},
    {"unknown_number_counts_as_no_preference", "<uint32 7>", false},
    {"text_is_not_a_colour_scheme", "<'dark'>", std::nullopt},
    {"signed_number_is_not_a_colour_scheme", "<int32 1>", std::nullopt},
    {"two_element_tuple_is_not_a_reply", "(<uint32 1>, <uint32 1>)", std::nullopt},
};

TEST(ColorScheme, portal_values_map_to_dark_or_light) {
  for (const auto& c : kCases) {
    GError* error = nullptr;
    GVariant* value = g_variant_parse(nullptr, c.value, nullptr, nullptr, &error);
    ASSERT_NE(value, nullptr) << c.name << ": " << (error ? error->message : "");
    g_variant_ref_sink(value);
    EXPECT_EQ(prefers_dark_from_portal_value(value), c.dark) << c.name;
    g_variant_unref(value);
  }
}

}  // namespace
}  // namespace orlavie::platform::linux_theme
