// The download of a large package over loopback HTTPS, against floors measured in the same run:
//   - time: download_package with its events on, on the client's network thread, against libcurl
//   writing into a buffer sized in
//     advance (goal: at most 1.15 times the floor);
//   - memory: the peak resident memory the download adds above the idle level, against the
//     package's size (goal: at most 1.1 times);
//   - "ED" verification of the package, against libsodium's BLAKE2b-512 alone over the same bytes
//     (goal: at most 1.1 times).
// The server is cpp-httplib with OpenSSL in a child process, so its memory is not the client's.
//
//   download_bench [--mib N] [--runs N]
#include <httplib.h>

#include <curl/curl.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "shell/channel.hpp"
#include "updater/download.hpp"
#include "updater/minisign.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string base64(const std::string& bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// Resident memory of this process, current and peak since the last reset, in bytes.
std::size_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::strlen(field))) * 1024;
  }
  return 0;
}
void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// The download as the program runs it: on the client's network thread, waited for here.
orlavie::updater::DownloadOutcome download(orlavie::updater::HttpClient& client,
                                           const orlavie::updater::FoundUpdate& update,
                                           const orlavie::updater::DownloadSettings& settings,
                                           std::function<void(std::string)> send_event) {
  std::promise<orlavie::updater::DownloadOutcome> outcome;
  orlavie::updater::download_package(
      update, settings, std::move(send_event), client,
      [&](orlavie::updater::DownloadOutcome bytes) { outcome.set_value(std::move(bytes)); });
  return outcome.get_future().get();
}

double median(std::vector<double> v) {
  std::ranges::sort(v);
  return v.size() % 2 != 0 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

template <typename F>
double seconds(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Serves `package` at /package over HTTPS in a child process; gives its port.
int serve(const std::string& package, const fs::path& cert, const fs::path& key, pid_t& child) {
  int ports[2];
  if (pipe(ports) != 0) std::exit(1);
  child = fork();
  if (child == 0) {
    httplib::SSLServer server(cert.c_str(), key.c_str());
    server.Get("/package", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(
          package.size(), "application/octet-stream",
          [&](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            sink.write(package.data() + offset, std::min<std::size_t>(length, 1 << 20));
            return true;
          });
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    (void)!write(ports[1], &port, sizeof port);
    server.listen_after_bind();
    _exit(0);
  }
  int port = 0;
  (void)!read(ports[0], &port, sizeof port);
  return port;
}

std::size_t to_floor(char* data, std::size_t size, std::size_t count, void* user) {
  auto& [buffer, used] = *static_cast<std::pair<std::vector<char>*, std::size_t>*>(user);
  const std::size_t n = size * count;
  if (used + n > buffer->size()) return 0;
  std::memcpy(buffer->data() + used, data, n);
  used += n;
  return n;
}

// libcurl writing into a buffer sized in advance: the floor of the download's time.
double curl_floor(const std::string& url, const fs::path& roots, std::size_t size) {
  std::vector<char> buffer(size);
  std::pair<std::vector<char>*, std::size_t> target{&buffer, 0};
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, roots.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, to_floor);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &target);
  const double took = seconds([&] {
    if (curl_easy_perform(curl) != CURLE_OK || target.second != size) {
      std::fprintf(stderr, "the floor's download failed\n");
      std::exit(1);
    }
  });
  curl_easy_cleanup(curl);
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orlavie;
  std::size_t mib = 256;
  int runs = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--mib") mib = std::stoul(argv[i + 1]);
    if (std::string(argv[i]) == "--runs") runs = std::stoi(argv[i + 1]);
  }
  if (sodium_init() < 0) return 1;
  const std::size_t size = mib << 20;

  char folder_template[] = "/tmp/orlavie-download-bench-XXXXXX";
  const fs::path folder = mkdtemp(folder_template);
  const fs::path cert = folder / "cert.pem";
  const fs::path key = folder / "key.pem";
  run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "
      "/CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
      key.string() + " -out " + cert.string() + " 2>/dev/null");

  std::string package(size, '\0');
  const unsigned char seed[randombytes_SEEDBYTES] = {7};
  randombytes_buf_deterministic(package.data(), package.size(), seed);
  std::ofstream(folder / "package.zip", std::ios::binary).write(package.data(), package.size());
  run("minisign -G -f -W -p " + (folder / "k.pub").string() + " -s " + (folder / "k.key").string() +
      " >/dev/null");
  run("minisign -S -s " + (folder / "k.key").string() + " -m " + (folder / "package.zip").string() +
      " -t 'version:0.11.0' >/dev/null");
  const std::string pubkey = base64(read_file(folder / "k.pub"));
  const std::string signature = base64(read_file(folder / "package.zip.minisig"));

  pid_t server = 0;
  const int port = serve(package, cert, key, server);
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/package";
  package.clear();
  package.shrink_to_fit();

  updater::FoundUpdate update;
  update.download_url = shell::parse_url(url).value();
  update.version = "0.11.0";
  updater::DownloadSettings settings;
  settings.user_agent = "orlavie-updater/0.10.2";
  settings.root_certificates = cert.string();
  updater::HttpClient client;

  // The page's side as the program has it: every message is queued on the channel and the page
  // is notified (a script posted to the event loop); the page collects what is queued.
  std::vector<std::string> posted;
  std::mutex posted_mutex;
  shell::ChannelHub hub([&](shell::DocumentKey, shell::ChannelId id) {
    auto script = shell::channel_notify_script("0123456789abcdef0123456789abcdef", id);
    const std::lock_guard lock(posted_mutex);
    posted.push_back(std::move(script));
  });
  const auto channel = shell::Channel::from_argument("__CHANNEL__:1", {hub, 1}).value();

  std::vector<double> floor_times;
  std::vector<double> download_times;
  std::vector<double> extra_memory;
  std::size_t events = 0;
  for (int r = 0; r < runs; ++r) {
    floor_times.push_back(curl_floor(url, cert, size));

    std::atomic<bool> downloading{true};
    std::jthread page([&] {
      while (downloading.load()) {
        (void)hub.take(1, channel.id());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    reset_peak();
    const std::size_t idle = status_kib("VmRSS:");
    std::size_t sent = 0;
    std::expected<updater::DownloadBuffer, std::string> bytes = std::unexpected(std::string());
    download_times.push_back(seconds([&] {
      bytes = download(client, update, settings, [&](std::string event) {
        ++sent;
        channel.send_text(shell::JsonText::written(std::move(event)));
      });
    }));
    const std::size_t peak = status_kib("VmHWM:");
    downloading = false;
    page.join();
    if (!bytes || bytes->size() != size) {
      std::fprintf(stderr, "the download failed: %s\n", bytes ? "short" : bytes.error().c_str());
      return 1;
    }
    events = sent;
    extra_memory.push_back(static_cast<double>(peak - idle) / static_cast<double>(size));
    posted.clear();
  }

  // Verification of what was downloaded, against BLAKE2b-512 alone over the same bytes.
  auto held = download(client, update, settings, [](std::string) {});
  const auto data = held->bytes();
  std::vector<double> verify_times;
  std::vector<double> hash_times;
  for (int r = 0; r < runs; ++r) {
    verify_times.push_back(seconds([&] {
      if (!updater::verify_update_signature(data, pubkey, signature, "0.11.0", false)) {
        std::fprintf(stderr, "the signature did not verify\n");
        std::exit(1);
      }
    }));
    hash_times.push_back(seconds([&] {
      unsigned char digest[64];
      crypto_generichash(digest, sizeof digest, data.data(), data.size(), nullptr, 0);
    }));
  }

  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  fs::remove_all(folder);

  const double floor_s = median(floor_times);
  const double download_s = median(download_times);
  const double verify_s = median(verify_times);
  const double hash_s = median(hash_times);
  std::printf("package: %zu MiB over loopback HTTPS, median of %d runs\n", mib, runs);
  std::printf(
      "download with %zu events: %.3f s; libcurl into a buffer sized in advance: %.3f s; "
      "ratio %.3f (goal <= 1.15)\n",
      events, download_s, floor_s, download_s / floor_s);
  std::printf("peak memory added by the download: %.3f x the package (goal <= 1.1)\n",
              median(extra_memory));
  std::printf("\"ED\" verification: %.3f s; BLAKE2b-512 alone: %.3f s; ratio %.3f (goal <= 1.1)\n",
              verify_s, hash_s, verify_s / hash_s);
  return 0;
}
