#pragma once
// Filling the placeholders of an update endpoint.

#include <string>
#include <string_view>

namespace orlavie::updater {

// The values of the placeholders, in the order they are replaced.
struct EndpointValues {
  std::string_view current_version;  // already encoded by encode_version
  std::string_view target;
  std::string_view arch;
  std::string_view bundle_type;
};

// The version text as it goes into an address: every byte 0x00 to 0x1F, 0x7F, "+" and every byte
// from 0x80 up as "%" and two upper-case hexadecimal digits ("1.0.0+7" gives "1.0.0%2B7").
std::string encode_version(std::string_view version);

// Replaces every occurrence of each placeholder in the endpoint's normal form (whose path holds
// "{" and "}" as "%7B" and "%7D"), one placeholder after the other: the encoded forms of
// current_version, target, arch, bundle_type, then their plain forms, which serve the query.
// A value is inserted as it is; a placeholder it brings in is filled only by a later step.
std::string fill_endpoint(std::string_view endpoint, const EndpointValues& values);

}  // namespace orlavie::updater
