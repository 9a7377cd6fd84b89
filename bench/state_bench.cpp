// Save and load of the state files at fleet scale: a registry of 1,000 apps and a task store of
// 5,000 tasks. Each figure is printed beside its reference measured in the same run: a plain
// jansson dump of the same document followed by one fsync (for a crash-safe save), and a plain
// jansson parse of the same file (for a load). Goals: save at most 1.5x, load at most 1.2x.
//
// The files live under $TMPDIR (default /var/tmp), which should be the disk the state lives on:
// on tmpfs the syncs cost nothing and the save figures say little.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <jansson.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench_support.h"
#include "kivo_app.h"
#include "kivo_config.h"
#include "kivo_json.h"
#include "kivo_option.h"
#include "kivo_package.h"
#include "kivo_task.h"

namespace {

constexpr int kApps = 1000;
constexpr int kTasks = 5000;

std::string scratch;

void make_state() {
  scratch = kivo::bench::make_scratch_dir();
  if (scratch.empty()) {
    exit(1);
  }
  kivo_option_info = std::make_unique<kivo_option>();
  kivo_option_info->install_path = scratch;
  kivo_option_info->config_path = scratch + "/etc";
  kivo_option_info->package_path = scratch + "/packages";
  if (kivo_config_init() != 0 || kivo_package_init() != 0 || kivo_app_init() != 0 ||
      kivo_task_init() != 0) {
    exit(1);
  }
  for (int i = 0; i < kApps; ++i) {
    const std::string name = "app-" + std::to_string(i);
    auto app = kivo_app_create_new(name.c_str(), "2.4.1", nullptr);
    app->history_version = {"2.4.0", "2.3.9", "2.3.8"};
    app->flags = APP_FLAG_HOLD | APP_FLAG_PRESERVE_CONF;
    kivo_app_list_add(std::move(app), true);
  }
  for (int i = 0; i < kTasks; ++i) {
    auto task = std::make_unique<kivo_task>();
    task->id = 100000 + i;
    task->app_name = "app-" + std::to_string(i % kApps);
    task->target_version = "2.4.2";
    task->action = KIVO_TASK_ACTION_INSTALL;
    task->status = i % 2 == 0 ? KIVO_TASK_STATUS_INSTALLED : KIVO_TASK_STATUS_ERROR;
    task->status_time = 1'765'000'000 + i;
    if (i % 2 != 0) {
      task->error_msg = "Package download failed";
    }
    kivo_list_tail_add(
        i < kTasks / 2 ? kivo_pending_task_list.get() : kivo_completed_task_list.get(),
        std::move(task), true);
  }
  if (kivo_set_app_config(true) != 0 || kivo_task_save_to_config(true, true) != 0) {
    exit(1);
  }
}

// The reference save: jansson's own file dump of the already built document, then one fsync.
void plain_dump_and_fsync(benchmark::State &state, const char *file) {
  json_ptr document(json_load_file(file, 0, nullptr));
  const std::string target = scratch + "/reference.json";
  for (auto _ : state) {
    FILE *f = fopen(target.c_str(), "we");
    if (f == nullptr || json_dumpf(document.get(), f, JSON_INDENT(4)) != 0 || fflush(f) != 0 ||
        fsync(fileno(f)) != 0) {
      state.SkipWithError("reference dump failed");
    }
    if (f != nullptr) {
      fclose(f);
    }
  }
}

void plain_parse(benchmark::State &state, const char *file) {
  for (auto _ : state) {
    json_ptr document(json_load_file(file, 0, nullptr));
    if (!document) {
      state.SkipWithError("reference parse failed");
    }
  }
}

void BM_AppsSave(benchmark::State &state) {
  for (auto _ : state) {
    if (kivo_set_app_config(true) != 0) {
      state.SkipWithError("save failed");
    }
  }
}
void BM_AppsSaveReference(benchmark::State &state) {
  plain_dump_and_fsync(state, kivo_config_get_apps_json_file());
}
void BM_AppsLoad(benchmark::State &state) {
  for (auto _ : state) {
    state.PauseTiming();
    kivo_list_reset(kivo_app_list.get(), true);
    state.ResumeTiming();
    if (kivo_get_app_from_config() != 0) {
      state.SkipWithError("load failed");
    }
  }
}
void BM_AppsLoadReference(benchmark::State &state) {
  plain_parse(state, kivo_config_get_apps_json_file());
}
void BM_TasksSave(benchmark::State &state) {
  for (auto _ : state) {
    if (kivo_task_save_to_config(true, true) != 0) {
      state.SkipWithError("save failed");
    }
  }
}
void BM_TasksSaveReference(benchmark::State &state) {
  plain_dump_and_fsync(state, kivo_config_get_tasks_json_file());
}
void BM_TasksLoad(benchmark::State &state) {
  for (auto _ : state) {
    state.PauseTiming();
    kivo_list_reset(kivo_pending_task_list.get(), true);
    kivo_list_reset(kivo_completed_task_list.get(), true);
    state.ResumeTiming();
    kivo_get_task_from_config();
  }
}
void BM_TasksLoadReference(benchmark::State &state) {
  plain_parse(state, kivo_config_get_tasks_json_file());
}

// Interleaved so that both sides of each pair see the same disk and cache conditions.
BENCHMARK(BM_AppsSave)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AppsSaveReference)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AppsLoad)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppsLoadReference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TasksSave)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TasksSaveReference)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TasksLoad)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TasksLoadReference)->Unit(benchmark::kMillisecond);

// Keeps the time per iteration of each run for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0 && !run.error_occurred) {
        Total &total = totals[run.run_name.function_name];
        total.seconds += run.run_name.function_name.find("Save") != std::string::npos
                             ? run.real_accumulated_time
                             : run.cpu_accumulated_time;
        total.iterations += static_cast<double>(run.iterations);
      }
    }
  }
  /// Milliseconds per iteration over all repetitions; negative when the benchmark did not run.
  double per_iteration(const std::string &name) const {
    const auto it = totals.find(name);
    return it == totals.end() ? -1 : it->second.seconds * 1e3 / it->second.iterations;
  }

 private:
  struct Total {
    double seconds = 0;
    double iterations = 0;
  };
  std::map<std::string, Total> totals;
};

}  // namespace

int main(int argc, char **argv) {
  // Repetitions interleaved at random so that both sides of a pair share the disk's moods; the
  // command line may override both.
  std::vector<char *> args = {argv[0]};
  std::string repetitions = "--benchmark_repetitions=6";
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.push_back(repetitions.data());
  args.push_back(interleave.data());
  args.insert(args.end(), argv + 1, argv + argc);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  make_state();
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printf("\nmean per save (wall clock) and per load (CPU), all repetitions\n");
  printf("%-12s %12s %14s %8s %6s\n", "operation", "ours (ms)", "reference (ms)", "ratio", "goal");
  struct Row {
    const char *label;
    const char *ours;
    const char *reference;
    double goal;
  };
  for (const Row &row : {Row{"apps save", "BM_AppsSave", "BM_AppsSaveReference", 1.5},
                         Row{"apps load", "BM_AppsLoad", "BM_AppsLoadReference", 1.2},
                         Row{"tasks save", "BM_TasksSave", "BM_TasksSaveReference", 1.5},
                         Row{"tasks load", "BM_TasksLoad", "BM_TasksLoadReference", 1.2}}) {
    const double ours = reporter.per_iteration(row.ours);
    const double reference = reporter.per_iteration(row.reference);
    if (ours < 0 || reference <= 0) {
      continue;
    }
    const double ratio = ours / reference;
    printf("%-12s %12.3f %14.3f %8.2f %6.1f %s\n", row.label, ours, reference, ratio, row.goal,
           ratio <= row.goal ? "met" : "MISSED");
  }
  kivo_task_destroy();
  kivo_app_destroy();
  kivo_package_list_destroy();
  kivo_config_destroy();
  kivo::bench::remove_scratch_dir(scratch);
  return 0;
}
