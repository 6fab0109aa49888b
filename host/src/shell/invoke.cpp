/*
 * Builds a JSON array from pieces already written as JSON by joining their texts with commas,
 * without parsing them again.
 */
#include "shell/invoke.hpp"

namespace orlavie::shell {

JsonText JsonText::array(std::span<const JsonText> items) {
  // E.g. items "1" and "[2]" reserve 2 + 2 + 4 = 8 bytes for "[1,[2]]", which takes 7.
  std::size_t size = 2;
  for (const auto& item : items) size += item.text_.size() + 1;
  std::string text;
  text.reserve(size);
  text += '[';
  for (const auto& item : items) {
    if (text.size() > 1) text += ',';
    text += item.text_;
  }
  text += ']';
  return JsonText(std::move(text));
}

}  // namespace orlavie::shell
