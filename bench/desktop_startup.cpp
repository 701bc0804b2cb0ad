// Start-up cost of the real program: the time from starting the process to the page's first paint,
// and the resident memory of the program and its web processes once the page shows. Runs the
// program several times on its own virtual display and session bus and prints the figures.
//
//   desktop_startup [runs]            (the driver; needs Xvfb and dbus-run-session)
//   desktop_startup --child           (one measured start; the driver runs this)

#include <boost/json.hpp>
#include <glib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "desktop/platform/desktop_app.h"
#include "desktop/platform/program_core.h"

namespace {

namespace fs = std::filesystem;

long resident_kib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// The process and every process below it (the web content and network processes).
long tree_resident_kib(int pid) {
  long total = resident_kib(pid);
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream children(task.path() / "children");
    int child = 0;
    while (children >> child) total += tree_resident_kib(child);
  }
  return total;
}

int child(int argc, char** argv) {
  tovan::desktop::platform::RunHooks hooks;
  hooks.make_core = tovan::desktop::platform::create_program_core;
  hooks.after_setup = [](tovan::desktop::platform::DesktopApp& app) {
    auto poll = std::make_shared<std::function<void()>>();
    *poll = [&app, poll] {
      // The first contentful paint as the engine records it, once the interface has mounted.
      app.evaluate(
          "const app = document.querySelector('#app');"
          "if (!app || app.children.length === 0) return null;"
          "const paint = performance.getEntriesByType('paint').find(e => e.name === 'first-contentful-paint');"
          "if (paint) return {at: performance.timeOrigin + paint.startTime, source: 'paint'};"
          "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));"
          "return {at: Date.now(), source: 'frame'};",
          [&app, poll](tovan::base::Result<std::string> result) {
            if (!result || *result == "null") {
              g_timeout_add(5, +[](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
              }, poll.get());
              return;
            }
            // Let the page settle before reading memory.
            g_timeout_add(1000, +[](gpointer data) -> gboolean {
              auto* pair = static_cast<std::pair<tovan::desktop::platform::DesktopApp*, std::string>*>(data);
              std::printf("{\"firstPaint\": %s, \"residentKiB\": %ld, \"hostResidentKiB\": %ld}\n",
                          pair->second.c_str(), tree_resident_kib(::getpid()), resident_kib(::getpid()));
              std::fflush(stdout);
              pair->first->end(0);
              delete pair;
              return G_SOURCE_REMOVE;
            }, new std::pair<tovan::desktop::platform::DesktopApp*, std::string>(&app, *result));
          });
    };
    (*poll)();
  };
  return tovan::desktop::platform::run_desktop(argc, argv, hooks);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--child") return child(1, argv);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::vector<double> paint;
  std::vector<long> memory;
  for (int i = 0; i < runs; ++i) {
    // Each run: a fresh configuration (no account yet), its own display and session bus.
    char folder[] = "/tmp/tovan-startup-XXXXXX";
    if (mkdtemp(folder) == nullptr) return 1;
    const std::string home = folder;
    const std::string command = "cd " + home + " && HOME=" + home + " XDG_CONFIG_HOME=" + home + "/config XDG_DATA_HOME=" +
                                home + "/data XDG_RUNTIME_DIR=" + home + " WEBKIT_DISABLE_COMPOSITING_MODE=1 " +
                                "sh -c 'Xvfb -displayfd 5 -screen 0 1920x1080x24 -nolisten tcp 5>display 2>/dev/null & x=$!; "
                                "while [ ! -s display ]; do sleep 0.02; done; "
                                "DISPLAY=:$(head -n1 display) dbus-run-session -- sh -c \"echo start \\$(date +%s%N) >&2; exec " +
                                std::string(fs::canonical("/proc/self/exe")) + " --child\"; kill $x' 2>starts";
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
      char buffer[512];
      while (fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
      pclose(pipe);
    }
    std::ifstream starts(home + "/starts");
    std::string line;
    double started = 0;
    while (std::getline(starts, line)) {
      if (line.rfind("start ", 0) == 0) started = std::stod(line.substr(6)) / 1e6;
    }
    fs::remove_all(home);
    std::string figures;
    std::istringstream lines(output);
    while (std::getline(lines, line)) {
      if (line.rfind("{", 0) == 0) figures = line;
    }
    auto parsed = tovan::base::parse_json(figures);
    if (!parsed || !parsed->is_object() || started == 0) {
      std::fprintf(stderr, "run %d gave no figures: %s\n", i + 1, output.c_str());
      return 1;
    }
    const double painted = parsed->at("firstPaint").at("at").to_number<double>();
    paint.push_back(painted - started);
    memory.push_back(parsed->at("residentKiB").to_number<long>());
    std::printf("run %d: first paint %.0f ms after start (%s), resident %ld KiB with the web processes, %ld KiB "
                "the program alone\n",
                i + 1, paint.back(), std::string(parsed->at("firstPaint").at("source").as_string()).c_str(),
                memory.back(), parsed->at("hostResidentKiB").to_number<long>());
  }
  std::sort(paint.begin(), paint.end());
  std::sort(memory.begin(), memory.end());
  std::printf("median: first paint %.0f ms, resident %ld KiB (%d runs)\n", paint[paint.size() / 2],
              memory[memory.size() / 2], runs);
  return 0;
}
