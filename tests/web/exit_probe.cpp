// Makes one request (to the port named by the first argument, where nothing listens), prints
// the names of the process's threads, and returns from main while the HTTPS runtime runs.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/error.hpp"
#include "tarvek-station/src/station/web/request.hpp"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  auto r = tarvek::station::web::http_get(std::string("https://127.0.0.1:") + argv[1] + "/", 100, {});
  std::printf("%s\n", r ? "ok" : tarvek::error_chain_text(r.error()).c_str());
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(e.path() / "comm");
    std::string name;
    std::getline(f, name);
    std::printf("thread %s\n", name.c_str());
  }
  return 0;
}
