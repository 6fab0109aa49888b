// embed-assets: turns the web build folder into the C++ source of the embedded table.
//
//   orlavie-embed-assets --output <table.cpp> [--depfile <table.d>] <folder>
//
// Every file becomes one entry keyed "/" + its path relative to the folder, holding the file as
// one Brotli stream; every ".js" file also yields a "'sha256-...'" source for "script-src". The
// entries are written in perfect-hash slot order so that a lookup is one hash and one compare.

#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "perfect_hash.hpp"

namespace fs = std::filesystem;

namespace {

struct Options {
  fs::path folder;
  fs::path output;
  std::optional<fs::path> depfile;
};

struct SourceFile {
  std::string key;
  fs::path path;
  std::string brotli;
};

struct EncoderDeleter {
  void operator()(BrotliEncoderState* state) const { BrotliEncoderDestroyInstance(state); }
};
using Encoder = std::unique_ptr<BrotliEncoderState, EncoderDeleter>;

std::expected<Options, std::string> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string_view(argv[++i]);
    };
    if (arg == "--output" || arg == "--depfile") {
      auto v = value();
      if (!v) return std::unexpected(std::string(arg) + " needs a value");
      (arg == "--output" ? options.output : options.depfile.emplace()) = fs::path(*v);
    } else if (!arg.starts_with("--") && options.folder.empty()) {
      options.folder = fs::path(arg);
    } else {
      return std::unexpected("unexpected argument " + std::string(arg));
    }
  }
  if (options.folder.empty() || options.output.empty()) {
    return std::unexpected(
        "usage: orlavie-embed-assets --output <file.cpp> [--depfile <file.d>] <folder>");
  }
  return options;
}

std::expected<std::string, std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot open " + path.string());
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected("cannot read " + path.string());
  return bytes;
}

std::expected<std::string, std::string> brotli_compress(std::string_view input) {
  Encoder encoder(BrotliEncoderCreateInstance(nullptr, nullptr, nullptr));
  if (!encoder) return std::unexpected("cannot create a Brotli encoder");
  BrotliEncoderSetParameter(encoder.get(), BROTLI_PARAM_QUALITY, BROTLI_MAX_QUALITY);
  BrotliEncoderSetParameter(encoder.get(), BROTLI_PARAM_LGWIN, BROTLI_MAX_WINDOW_BITS);
  BrotliEncoderSetParameter(
      encoder.get(), BROTLI_PARAM_SIZE_HINT,
      static_cast<std::uint32_t>(std::min<std::size_t>(input.size(), 1u << 30)));

  std::string output;
  std::size_t available_in = input.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(input.data());
  while (true) {
    std::size_t available_out = 0;
    if (!BrotliEncoderCompressStream(encoder.get(), BROTLI_OPERATION_FINISH, &available_in,
                                     &next_in, &available_out, nullptr, nullptr)) {
      return std::unexpected("Brotli compression failed");
    }
    std::size_t size = 0;
    const std::uint8_t* chunk = BrotliEncoderTakeOutput(encoder.get(), &size);
    output.append(reinterpret_cast<const char*>(chunk), size);
    if (BrotliEncoderIsFinished(encoder.get())) return output;
  }
}

std::string sha256_source(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char base64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(base64, sizeof base64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(base64) + "'";
}

// The walk is sorted by key, so the table and the order of the script hashes do not depend on
// the order in which the file system lists a folder.
std::expected<std::vector<SourceFile>, std::string> collect_files(const fs::path& folder,
                                                                  std::vector<fs::path>& folders) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return std::unexpected("not a folder: " + folder.string());
  folders.push_back(folder);
  std::vector<SourceFile> files;
  fs::recursive_directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec)) {
      folders.push_back(it->path());
    } else if (it->is_regular_file(ec)) {
      files.push_back(
          {"/" + it->path().lexically_relative(folder).generic_string(), it->path(), {}});
    }
  }
  if (ec) return std::unexpected("cannot walk " + folder.string() + ": " + ec.message());
  std::sort(files.begin(), files.end(),
            [](const SourceFile& a, const SourceFile& b) { return a.key < b.key; });
  return files;
}

// Writes `bytes` as adjacent string literals. Printable characters stay as they are; every other
// byte is a three-digit octal escape, which cannot swallow a following digit. String literals
// compile far faster than brace lists of numbers.
void append_literal(std::string& out, std::string_view bytes, bool wrap = true) {
  constexpr std::size_t kLineWidth = 100;
  out += wrap ? "    \"" : "\"";
  std::size_t column = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out += static_cast<char>(c);
      column += 1;
    } else {
      out += '\\';
      out += static_cast<char>('0' + (c >> 6));
      out += static_cast<char>('0' + ((c >> 3) & 7));
      out += static_cast<char>('0' + (c & 7));
      column += 4;
    }
    if (wrap && column >= kLineWidth && i + 1 < bytes.size()) {
      out += "\"\n    \"";
      column = 0;
    }
  }
  out += '"';
}

std::string string_view_literal(std::string_view text) {
  std::string out = "std::string_view(";
  append_literal(out, text, false);
  out += ", " + std::to_string(text.size()) + ")";
  return out;
}

std::string generate_source(const std::vector<SourceFile>& files,
                            const std::vector<std::string>& script_hashes, bool has_entry_page,
                            const orlavie::embed::PerfectHash& hash) {
  std::string out;
  out += "// Generated by orlavie-embed-assets. Do not edit.\n";
  out += "#include <cstdint>\n#include <string_view>\n\n#include \"assets/embedded_table.hpp\"\n\n";
  out += "namespace {\n\nusing namespace orlavie::assets;\n\n";

  std::vector<std::size_t> by_slot(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) by_slot[hash.slot_of_key[i]] = i;

  for (std::size_t i = 0; i < files.size(); ++i) {
    out += "constexpr unsigned char kData" + std::to_string(i) + "[] =\n";
    append_literal(out, files[i].brotli);
    out += ";\n\n";
  }

  auto span_of = [](std::string_view array, bool empty) {
    return empty ? std::string("{}") : std::string(array);
  };

  if (!files.empty()) {
    out += "constexpr EmbeddedAsset kAssets[] = {\n";
    for (std::size_t slot = 0; slot < by_slot.size(); ++slot) {
      std::size_t i = by_slot[slot];
      std::string data = "kData" + std::to_string(i);
      out += "    {" + string_view_literal(files[i].key) + ", {" + data + ", sizeof " + data +
             " - 1}},\n";
    }
    out += "};\n\nconstexpr std::uint32_t kDisplacements[] = {";
    for (std::size_t b = 0; b < hash.displacements.size(); ++b) {
      out += (b % 12 == 0 ? "\n    " : " ") + std::to_string(hash.displacements[b]) + "u,";
    }
    out += "\n};\n\n";
  }
  if (!script_hashes.empty()) {
    out += "constexpr CspHashSource kGlobalHashes[] = {\n";
    for (const auto& source : script_hashes) {
      out += "    {CspHashKind::Script, \"" + source + "\"},\n";
    }
    out += "};\n\n";
  }
  if (has_entry_page) {
    out += "constexpr PageHashes kPageHashes[] = {{\"/index.html\", {}}};\n\n";
  }

  out += "constexpr EmbeddedAssetTable kTable{" + span_of("kAssets", files.empty()) + ", " +
         span_of("kGlobalHashes", script_hashes.empty()) + ", " +
         span_of("kPageHashes", !has_entry_page) + ", " + span_of("kDisplacements", files.empty()) +
         ", " + std::to_string(hash.seed) + "ull};\n\n";
  out += "}  // namespace\n\nnamespace orlavie::assets {\n\n";
  out += "const EmbeddedAssetTable& embedded_web_assets() { return kTable; }\n\n";
  out += "}  // namespace orlavie::assets\n";
  return out;
}

std::string depfile_path(const fs::path& path) {
  std::string out;
  for (char c : path.generic_string()) {
    if (c == ' ' || c == '#' || c == '\\') out += '\\';
    if (c == '$') out += '$';
    out += c;
  }
  return out;
}

// The folders are listed too: adding or removing a file changes its folder's time stamp, so
// the table is made again even before the build system notices the new file list.
std::string generate_depfile(const fs::path& output, const std::vector<SourceFile>& files,
                             const std::vector<fs::path>& folders) {
  std::string out = depfile_path(output) + ":";
  for (const auto& folder : folders) out += " \\\n  " + depfile_path(fs::absolute(folder));
  for (const auto& file : files) out += " \\\n  " + depfile_path(fs::absolute(file.path));
  out += "\n";
  return out;
}

// A file that already holds `text` is left as it is: its unchanged time stamp tells the build
// (which restats the outputs of custom commands) that nothing compiled from it is out of date.
std::expected<void, std::string> write_file(const fs::path& path, std::string_view text) {
  if (auto current = read_file(path); current && *current == text) return {};
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  fs::path partial = path;
  partial += ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) return std::unexpected("cannot write " + partial.string());
  }
  fs::rename(partial, path, ec);
  if (ec) return std::unexpected("cannot replace " + path.string() + ": " + ec.message());
  return {};
}

std::expected<void, std::string> run(const Options& options) {
  if (sodium_init() < 0) return std::unexpected("cannot initialise libsodium");

  std::vector<fs::path> folders;
  auto files = collect_files(options.folder, folders);
  if (!files) return std::unexpected(files.error());

  std::vector<std::string> keys;
  std::vector<std::string> script_hashes;
  bool has_entry_page = false;
  for (auto& file : *files) {
    auto bytes = read_file(file.path);
    if (!bytes) return std::unexpected(bytes.error());
    auto compressed = brotli_compress(*bytes);
    if (!compressed) return std::unexpected(compressed.error() + " for " + file.path.string());
    file.brotli = std::move(*compressed);
    if (file.key.ends_with(".js")) script_hashes.push_back(sha256_source(*bytes));
    if (file.key == "/index.html") has_entry_page = true;
    keys.push_back(file.key);
  }

  auto hash = orlavie::embed::build_perfect_hash(keys);
  if (!hash) return std::unexpected(hash.error());

  const std::string source = generate_source(*files, script_hashes, has_entry_page, *hash);
  if (auto ok = write_file(options.output, source); !ok) return ok;
  if (options.depfile) {
    return write_file(*options.depfile, generate_depfile(options.output, *files, folders));
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse_options(argc, argv);
  if (!options) {
    std::cerr << "orlavie-embed-assets: " << options.error() << "\n";
    return 2;
  }
  if (auto ok = run(*options); !ok) {
    std::cerr << "orlavie-embed-assets: " << ok.error() << "\n";
    return 1;
  }
  return 0;
}
