/*
 * Chooses the Content-Type of a served asset. Unless the request path ends in ".svg", the body is
 * sniffed first: against the binary signatures in table order, then for leading HTML tags, an XML
 * declaration or a "#!" line. Only when sniffing finds nothing does the request path's extension
 * pick the type. Signatures are plain data read by matches and has_at, and the HTML test compares
 * upper-cased text against the upper-case prefixes of kHtmlPrefixes.
 */
#include <array>
#include <cstddef>
#include <string_view>

#include "assets/serve.hpp"

namespace orlavie::assets {
namespace {

using namespace std::string_view_literals;

// A signature matches when `magic` stands at `offset` and, if given, `magic2` at `offset2`.
struct Signature {
  std::string_view type;
  std::size_t offset;
  std::string_view magic;
  // Read only when magic2 is non-empty, so this default of 0 never takes part in a match.
  std::size_t offset2 = 0;
  std::string_view magic2 = {};
};

// The length is checked before the substring is taken, so an offset past the end of a short or
// empty body gives false instead of making substr throw out_of_range.
bool has_at(std::string_view body, std::size_t offset, std::string_view magic) {
  return body.size() >= offset + magic.size() && body.substr(offset, magic.size()) == magic;
}

bool matches(std::string_view body, const Signature& s) {
  // An empty magic2 marks a one-part signature. The "RIFF" entries use the second part at offset 8
  // to tell their formats apart.
  return has_at(body, s.offset, s.magic) && (s.magic2.empty() || has_at(body, s.offset2, s.magic2));
}

// Binary formats only, tried in this order; the first match wins. Text formats come after all
// of them, so a binary file that happens to contain markup is never typed as HTML.
constexpr std::array kBinarySignatures = {
    // Executables.
    Signature{"application/x-executable", 0, "\x7f\x45LF"sv},
    Signature{"application/vnd.microsoft.portable-executable", 0, "MZ"sv},
    Signature{"application/x-mach-binary", 0, "\xcf\xfa\xed\xfe"sv},
    Signature{"application/x-mach-binary", 0, "\xce\xfa\xed\xfe"sv},
    Signature{"application/wasm", 0, "\0asm"sv},
    // Disk images and e-books.
    Signature{"application/x-iso9660-image", 0x8001, "CD001"sv},
    Signature{"application/x-mobipocket-ebook", 60, "BOOKMOBI"sv},
    // Images.
    Signature{"image/jpeg", 0, "\xff\xd8\xff"sv},
    Signature{"image/png", 0, "\x89PNG\r\n\x1a\n"sv},
    Signature{"image/gif", 0, "GIF87a"sv},
    Signature{"image/gif", 0, "GIF89a"sv},
    Signature{"image/webp", 0, "RIFF"sv, 8, "WEBP"sv},
    Signature{"image/tiff", 0, "II*\0"sv},
    Signature{"image/tiff", 0, "MM\0*"sv},
    Signature{"image/bmp", 0, "BM"sv},
    Signature{"image/vnd.microsoft.icon", 0, "\0\0\1\0"sv},
    Signature{"image/avif", 4, "ftypavif"sv},
    Signature{"image/heif", 4, "ftypheic"sv},
    Signature{"image/vnd.adobe.photoshop", 0, "8BPS"sv},
    Signature{"image/jxl", 0, "\xff\x0a"sv},
    // Video.
    Signature{"audio/mp4", 4, "ftypM4A "sv},
    Signature{"video/quicktime", 4, "ftypqt  "sv},
    Signature{"video/mp4", 4, "ftyp"sv},
    Signature{"video/webm", 0, "\x1a\x45\xdf\xa3"sv},
    Signature{"video/x-msvideo", 0, "RIFF"sv, 8, "AVI "sv},
    Signature{"video/x-flv", 0, "FLV\x01"sv},
    Signature{"video/mpeg", 0, "\0\0\1\xba"sv},
    // Audio.
    Signature{"audio/mpeg", 0, "ID3"sv},
    Signature{"audio/x-flac", 0, "fLaC"sv},
    Signature{"audio/ogg", 0, "OggS"sv},
    Signature{"audio/x-wav", 0, "RIFF"sv, 8, "WAVE"sv},
    Signature{"audio/midi", 0, "MThd"sv},
    // Fonts.
    Signature{"application/font-woff", 0, "wOFF\0\1\0\0"sv},
    Signature{"application/font-woff", 0, "wOF2\0\1\0\0"sv},
    Signature{"application/font-sfnt", 0, "\0\1\0\0\0"sv},
    Signature{"application/font-sfnt", 0, "OTTO\0"sv},
    // Documents.
    Signature{"application/pdf", 0, "%PDF"sv},
    Signature{"application/rtf", 0, "{\\rtf"sv},
    Signature{"application/x-ole-storage", 0, "\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1"sv},
    // Archives.
    Signature{"application/zip", 0, "PK\3\4"sv},
    Signature{"application/gzip", 0, "\x1f\x8b"sv},
    Signature{"application/x-bzip2", 0, "BZh"sv},
    Signature{"application/x-xz", 0, "\xfd\x37zXZ\0"sv},
    Signature{"application/x-7z-compressed", 0, "7z\xbc\xaf\x27\x1c"sv},
    Signature{"application/zstd", 0, "\x28\xb5\x2f\xfd"sv},
    Signature{"application/vnd.rar", 0, "Rar!\x1a\x07"sv},
    Signature{"application/x-tar", 257, "ustar"sv},
    // Other.
    Signature{"application/vnd.sqlite3", 0, "SQLite format 3\0"sv},
};

// These stay in upper case because starts_with_ignoring_case folds only the text. The character
// after a prefix must be a space or '>', so "<B" does not claim "<BODY>", and the order of the
// entries does not change the result.
constexpr std::array kHtmlPrefixes = {
    "<!DOCTYPE HTML"sv,
    "<HTML"sv,
    "<HEAD"sv,
    "<SCRIPT"sv,
    "<IFRAME"sv,
    "<H1"sv,
    "<DIV"sv,
    "<FONT"sv,
    "<TABLE"sv,
    "<A"sv,
    "<STYLE"sv,
    "<TITLE"sv,
    "<B"sv,
    "<BODY"sv,
    "<BR"sv,
    "<P"sv,
    "<!--"sv,
};

// Vertical tab is not in this set, so text that begins with one is not stripped before the markup
// tests.
bool is_leading_space(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

char ascii_upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Expects upper_prefix to be upper case already. Only ASCII letters of the text are folded, and
// text shorter than the prefix never matches.
bool starts_with_ignoring_case(std::string_view text, std::string_view upper_prefix) {
  if (text.size() < upper_prefix.size()) return false;
  for (std::size_t i = 0; i < upper_prefix.size(); ++i) {
    if (ascii_upper(text[i]) != upper_prefix[i]) return false;
  }
  return true;
}

// A prefix needs one more character after it. "<html>" matches through "<HTML" followed by '>',
// but a body that is exactly "<html" does not, and neither does a tag name followed by a newline.
bool is_html(std::string_view text) {
  for (auto prefix : kHtmlPrefixes) {
    if (starts_with_ignoring_case(text, prefix) && text.size() > prefix.size() &&
        (text[prefix.size()] == ' ' || text[prefix.size()] == '>')) {
      return true;
    }
  }
  return false;
}

std::string_view sniff(std::string_view body) {
  // Because the first match wins, the specific "ftyp..." entries at offset 4 must stay ahead of
  // the bare "ftyp" entry, or they would all be typed video/mp4.
  for (const auto& signature : kBinarySignatures) {
    if (matches(body, signature)) return signature.type;
  }
  // Leading whitespace is skipped for the markup tests only, so "  <!DOCTYPE html>" is still HTML,
  // while the "#!" test reads the body from its first byte.
  std::size_t start = 0;
  while (start < body.size() && is_leading_space(body[start])) ++start;
  std::string_view text = body.substr(start);
  if (is_html(text)) return "text/html";
  if (text.starts_with("<?xml")) return "text/xml";
  if (body.starts_with("#!")) return "text/x-shellscript";
  // An empty view means nothing was recognised, and asset_content_type then falls back to the
  // extension.
  return {};
}

// Takes everything after the last dot, or the whole path when there is none, and compares it
// case-sensitively: "app.js" gives text/javascript, while "style.CSS" finds no entry.
std::string_view type_from_extension(std::string_view path) {
  auto dot = path.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
  struct Entry {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr Entry kTypes[] = {
      {"css", "text/css"},
      {"less", "text/css"},
      {"sass", "text/css"},
      {"styl", "text/css"},
      {"csv", "text/csv"},
      {"html", "text/html"},
      {"ico", "image/vnd.microsoft.icon"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"json", "application/json"},
      {"jsonld", "application/ld+json"},
      {"mp4", "video/mp4"},
      {"bin", "application/octet-stream"},
      {"rtf", "application/rtf"},
      {"svg", "image/svg+xml"},
      {"txt", "text/plain"},
  };
  for (const auto& entry : kTypes) {
    if (entry.ext == ext) return entry.type;
  }
  // Any extension not in the table, and any dotless path that matches no entry, is served as
  // text/html.
  return "text/html";
}

}  // namespace

std::string_view asset_content_type(std::string_view request_path, std::string_view body) {
  // An SVG is XML text that the sniffer would call "text/xml"; its extension is trusted instead.
  if (!request_path.ends_with(".svg")) {
    // A non-empty sniffed type always beats the extension, so a "logo.ico" whose body matches the
    // image/png signature is served as image/png.
    if (auto sniffed = sniff(body); !sniffed.empty()) return sniffed;
  }
  return type_from_extension(request_path);
}

}  // namespace orlavie::assets
