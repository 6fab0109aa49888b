// What a download reports without the network: the content length it announces, its events in
// their order and form, and the text of a refused download.
#include "updater/download_events.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace orlavie::updater {
namespace {

using Strings = std::vector<std::string>;

// The cases accept one leading '+' and leading zeros, up to 18446744073709551615, the largest
// 64-bit unsigned value. A minus sign (even on zero), blanks, control or NUL bytes, other bases or
// notations and non-ASCII digits give no length.
TEST(ContentLength, counts_only_a_plain_unsigned_decimal_number) {
  const struct {
    std::string value;
    std::optional<std::uint64_t> length;
  } cases[] = {
      {"512", 512},
      {"+512", 512},
      {"0", 0},
      {"000012", 12},
      {"18446744073709551615", 18446744073709551615ULL},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"12a", std::nullopt},
      {"0x10", std::nullopt},
      {" 12", std::nullopt},
      {"12\t", std::nullopt},
      {"1 2", std::nullopt},
      {"1.5", std::nullopt},
      {"1e3", std::nullopt},
      {"12\x7f", std::nullopt},
      {std::string("1\0", 2), std::nullopt},
      {"\xd9\xa1\xd9\xa2", std::nullopt},  // Arabic-Indic digits
  };
  for (const auto& c : cases) {
    // An absent length equals only nullopt, so a parse that answered 0 for bad input would fail
    // here.
    EXPECT_EQ(parse_content_length(c.value), c.length) << c.value;
  }
}

TEST(DownloadEvents, are_written_with_their_fields_in_order) {
  // The event name comes first, then its data. An unknown length is written as null, and Finished
  // carries no data member.
  EXPECT_EQ(write_download_event(DownloadStarted{1234}),
            R"({"event":"Started","data":{"contentLength":1234}})");
  EXPECT_EQ(write_download_event(DownloadStarted{std::nullopt}),
            R"({"event":"Started","data":{"contentLength":null}})");
  // The largest 64-bit value must be written with all its digits.
  EXPECT_EQ(write_download_event(DownloadProgress{18446744073709551615ULL}),
            R"({"event":"Progress","data":{"chunkLength":18446744073709551615}})");
  EXPECT_EQ(write_download_event(DownloadFinished{}), R"({"event":"Finished"})");
}

TEST(DownloadCollector, reports_started_with_the_first_chunk_then_every_chunk_then_finished) {
  const struct {
    const char* name;
    std::optional<std::uint64_t> length;
    Strings chunks;
    // Started carries the announced length as given, even when the body outgrows it (2 announced,
    // 21 received). An empty chunk sends no Progress, and a body without chunks sends only
    // Finished.
    Strings events;
  } cases[] = {
      {"one chunk",
       5,
       {"hello"},
       {R"({"event":"Started","data":{"contentLength":5}})",
        R"({"event":"Progress","data":{"chunkLength":5}})", R"({"event":"Finished"})"}},
      {"three chunks, length unknown",
       std::nullopt,
       {"ab", "", "c", "defg"},
       {R"({"event":"Started","data":{"contentLength":null}})",
        R"({"event":"Progress","data":{"chunkLength":2}})",
        R"({"event":"Progress","data":{"chunkLength":1}})",
        R"({"event":"Progress","data":{"chunkLength":4}})", R"({"event":"Finished"})"}},
      {"empty body", 0, {}, {R"({"event":"Finished"})"}},
      {"a length that the body does not keep",
       2,
       {"longer than announced"},
       {R"({"event":"Started","data":{"contentLength":2}})",
        R"({"event":"Progress","data":{"chunkLength":21}})", R"({"event":"Finished"})"}},
  };
  for (const auto& c : cases) {
    Strings sent;
    // The callback keeps every message in the order the collector sends it.
    DownloadCollector collector(c.length, [&](const std::string& m) { sent.push_back(m); });
    std::string expected_body;
    for (const auto& chunk : c.chunks) {
      // append must succeed for each chunk; the span views the chunk's bytes as unsigned without
      // copying them.
      ASSERT_TRUE(collector
                      .append(std::span(reinterpret_cast<const std::uint8_t*>(chunk.data()),
                                        chunk.size()))
                      .has_value());
      expected_body += chunk;
    }
    // finish sends the closing event and hands back the collected body, which must equal the
    // chunks joined in order.
    const auto body = collector.finish();
    EXPECT_EQ(sent, c.events) << c.name;
    EXPECT_EQ(std::string(body.bytes().begin(), body.bytes().end()), expected_body) << c.name;
  }
}

TEST(DownloadStatus, names_the_status_with_its_reason_phrase_in_backticks) {
  // The text is the status code and its reason phrase, wrapped in backticks; a code without a
  // known phrase, such as 599 or 0, gets "<unknown status code>".
  EXPECT_EQ(download_status_error(404), "`Download request failed with status: 404 Not Found`");
  EXPECT_EQ(download_status_error(500),
            "`Download request failed with status: 500 Internal Server Error`");
  EXPECT_EQ(download_status_error(304), "`Download request failed with status: 304 Not Modified`");
  EXPECT_EQ(download_status_error(599),
            "`Download request failed with status: 599 <unknown status code>`");
  EXPECT_EQ(download_status_error(103), "`Download request failed with status: 103 Early Hints`");
  EXPECT_EQ(http_reason_phrase(429), "Too Many Requests");
  EXPECT_EQ(http_reason_phrase(0), "<unknown status code>");
}

}  // namespace
}  // namespace orlavie::updater
