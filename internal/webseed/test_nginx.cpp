#include "internal/common/test_socket.hpp"
#include "internal/webseed/test_nginx.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace webseed::testing {

namespace {

// A port free now; nginx takes it a moment later, and start() retries if
// another process won the race.
uint16_t freePort() {
  const auto bound = common::testing::BindLoopback(SOCK_STREAM);
  if (bound.fd >= 0) ::close(bound.fd);
  return bound.port;
}

bool accepts(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = common::testing::LoopbackAddress(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &quiet, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&quiet);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

Nginx::Nginx() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "webseed-nginx-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    failure_ = "mkdtemp failed";
    return;
  }
  dir_ = tmpl;
  std::filesystem::create_directories(dir_ / "www");
  const bool tls = run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                        "/CN=127.0.0.1", "-keyout", (dir_ / "key.pem").string(), "-out",
                        (dir_ / "cert.pem").string()}) == 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = freePort();
    tlsPort_ = tls ? freePort() : 0;
    failure_ = start();
    if (failure_.empty()) return;
  }
}

Nginx::~Nginx() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::string Nginx::start() {
  const std::string d = dir_.string();
  std::string tlsServer;
  if (tlsPort_ != 0) {
    tlsServer = fmt::format(R"(
  server {{
    listen 127.0.0.1:{0} ssl;
    ssl_certificate {1}/cert.pem;
    ssl_certificate_key {1}/key.pem;
    root {1}/www;
  }})",
                            tlsPort_, d);
  }
  // A root master hands its workers to "nobody", who cannot read the
  // private temporary folder; the temp paths would default to /var/lib.
  const std::string conf = fmt::format(R"({2}
worker_processes 1;
events {{ worker_connections 512; }}
http {{
  access_log off;
  default_type application/octet-stream;
  client_body_temp_path {1}/body;
  proxy_temp_path {1}/proxy;
  fastcgi_temp_path {1}/fastcgi;
  uwsgi_temp_path {1}/uwsgi;
  scgi_temp_path {1}/scgi;
  server {{
    listen 127.0.0.1:{0};
    root {1}/www;
    location /gone/ {{ return 404; }}
    location /busy/ {{ add_header Retry-After 2 always; return 503; }}
    location /moved/ {{ rewrite ^/moved/(.*)$ /$1 redirect; }}
    location /loop/ {{ return 302 /loop/; }}
    location /noreply/ {{ return 444; }}
    location /norange/ {{ alias {1}/www/; max_ranges 0; }}
  }}{3}
}}
)",
                                       port_, d, ::geteuid() == 0 ? "user root;" : "", tlsServer);
  std::ofstream(dir_ / "nginx.conf") << conf;
  std::filesystem::remove(dir_ / "error.log");

  std::vector<std::string> args = {"nginx", "-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log",
                                   "-g", fmt::format("daemon off; pid {}/pid;", d)};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Debian puts nginx in /usr/sbin, which a user's PATH may lack.
  const char* binary = ::access("/usr/sbin/nginx", X_OK) == 0 ? "/usr/sbin/nginx" : "nginx";
  if (posix_spawnp(&pid_, binary, nullptr, nullptr, argv.data(), environ) != 0) {
    pid_ = -1;
    return "nginx could not be started: is Debian's nginx package installed?";
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return "nginx exited: " + slurp(dir_ / "error.log");
    }
    if (accepts(port_) && (tlsPort_ == 0 || accepts(tlsPort_))) return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  return "nginx did not listen: " + slurp(dir_ / "error.log");
}

std::string Nginx::Url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

std::string Nginx::TlsUrl(std::string_view path) const {
  return tlsPort_ == 0 ? "" : fmt::format("https://127.0.0.1:{}{}", tlsPort_, path);
}

void Nginx::Put(const std::string& relative, std::string_view bytes) const {
  const auto path = dir_ / "www" / relative;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string Pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    s[i] = static_cast<char>(seed >> 16);
  }
  return s;
}

}  // namespace webseed::testing
