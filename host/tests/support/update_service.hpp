/*
 * Runs the Python update service as a child process for as long as the object lives. The
 * constructor writes the routes into a fresh temporary folder and starts the service with pipes on
 * its stdin and stdout. It then reads one "port N" line, plus a "proxy N" line when a proxy is
 * asked for, to learn where the service listens, and closes its reading end. The accessors read
 * JSON-lines logs from that folder at the moment they are called. The destructor closes the stdin
 * pipe, sends SIGTERM, waits for the child and removes the folder.
 */
#pragma once
// The local HTTPS update service (update_service.py) as a test's resource: started with its
// routes in a fresh folder, where it makes its certificate authority, and ended with the test.
// Needs ORLAVIE_PYTHON and ORLAVIE_UPDATE_SERVICE defined by the build.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace orlavie::test {

struct UpdateServiceOptions {
  nlohmann::json routes = nlohmann::json::object();
  std::string certificate = "good";  // "good", "expired" or "other-host"
  bool proxy = false;                // also a CONNECT proxy
};

class UpdateService {
 public:
  explicit UpdateService(UpdateServiceOptions options) {
    // mkdtemp rewrites the XXXXXX in place, so the name must be a writable array.
    char folder[] = "/tmp/orlavie-update-service-XXXXXX";
    if (mkdtemp(folder) == nullptr) throw std::runtime_error("mkdtemp failed");
    folder_ = folder;
    std::ofstream(folder_ / "routes.json") << options.routes.dump();

    // input becomes the child's stdin and output its stdout; the parent keeps the write end of
    // input until the destructor closes it.
    int input[2];
    int output[2];
    if (pipe(input) != 0 || pipe(output) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // These actions run in the child: the pipe ends are moved onto fds 0 and 1, and the parent's
    // ends are closed so the child does not hold them.
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    posix_spawn_file_actions_addclose(&actions, input[1]);
    posix_spawn_file_actions_addclose(&actions, output[0]);
    std::vector<std::string> args{ORLAVIE_PYTHON,
                                  ORLAVIE_UPDATE_SERVICE,
                                  "serve",
                                  "--folder",
                                  folder_.string(),
                                  "--routes",
                                  (folder_ / "routes.json").string(),
                                  "--certificate",
                                  options.certificate};
    if (options.proxy) args.emplace_back("--proxy");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawn does not search PATH, so ORLAVIE_PYTHON must be a path to the interpreter; argv
    // points into args, which outlives the call.
    const int spawned = posix_spawn(&pid_, ORLAVIE_PYTHON, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops the child's ends, so fgets below sees end of file if the service exits
    // before printing its ports.
    close(input[0]);
    close(output[1]);
    input_ = input[1];
    if (spawned != 0) throw std::runtime_error("the update service could not be started");

    FILE* lines = fdopen(output[0], "r");
    char line[128];
    // One line is read per expected port; a line that matches neither pattern still uses up a turn
    // and leaves its port at 0.
    for (int wanted = options.proxy ? 2 : 1; wanted > 0; --wanted) {
      if (std::fgets(line, sizeof line, lines) == nullptr) {
        std::fclose(lines);
        throw std::runtime_error("the update service ended before it listened");
      }
      int port = 0;
      if (std::sscanf(line, "port %d", &port) == 1) port_ = port;
      if (std::sscanf(line, "proxy %d", &port) == 1) proxy_port_ = port;
    }
    std::fclose(lines);
  }

  UpdateService(const UpdateService&) = delete;
  UpdateService& operator=(const UpdateService&) = delete;

  // Closing stdin comes first, then SIGTERM; waitpid reaps the child before its folder is removed,
  // and errors from remove_all are ignored.
  ~UpdateService() {
    close(input_);
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  int port() const { return port_; }
  int proxy_port() const { return proxy_port_; }
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }
  // The test authority's root certificate.
  std::string root_certificates() const { return (folder_ / "ca.pem").string(); }

  // Every request received so far: {"method", "path", "version", "headers": [[name, value]]}.
  std::vector<nlohmann::json> requests() const { return json_lines("requests.jsonl"); }
  std::vector<std::string> requested_paths() const {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.push_back(r["path"]);
    return out;
  }
  // The targets of the proxy's CONNECT requests.
  std::vector<std::string> proxy_targets() const {
    std::vector<std::string> out;
    for (const auto& r : json_lines("proxy.jsonl")) out.push_back(r["connect"]);
    return out;
  }

 private:
  // A missing log gives no entries, because getline fails on a stream that did not open; every
  // line must be one JSON document, or parse throws.
  std::vector<nlohmann::json> json_lines(const char* name) const {
    std::vector<nlohmann::json> out;
    std::ifstream in(folder_ / name);
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  std::filesystem::path folder_;
  pid_t pid_ = -1;
  int input_ = -1;
  int port_ = 0;
  int proxy_port_ = 0;
};

// A loopback port with nothing listening on it (it was free a moment ago).
inline int closed_port() {
  // Binding to port 0 lets the kernel pick a free loopback port, and getsockname reads which one;
  // after close nothing listens there, though another process may take the port.
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  close(s);
  return ntohs(address.sin_port);
}

}  // namespace orlavie::test
