// The locked list and the text buffer beside the standard containers they stand for: adds are
// constant time and a text of n bytes costs O(n) copies, so both columns should grow alike.
#include <benchmark/benchmark.h>

#include <list>
#include <memory>
#include <string>

#include "kivo_common.h"

namespace {

// Times four ways of growing a container from empty, in pairs: a list of heap-allocated elements
// and a text of short JSON-like records. Each iteration builds a fresh container, adds
// state.range(0) items and drops it again, so setup and teardown are inside the measured time. The
// same item count goes to SetComplexityN, from which the library fits a growth curve.
struct element {
  int value;
};

void BM_kivo_list_tail_add(benchmark::State &state) {
  for (auto _ : state) {
    auto list = kivo_list_create(kivo_list_ops<element>{});
    for (int64_t i = 0; i < state.range(0); ++i) {
      kivo_list_tail_add(list.get(), std::make_unique<element>(element{static_cast<int>(i)}), true);
    }
    benchmark::DoNotOptimize(list->tail);
  }
  state.SetComplexityN(state.range(0));
}
// Sizes run 64, 512, 4096, 32768; the fit needs several sizes, and both sides of a pair must use
// the same ones to be comparable.
BENCHMARK(BM_kivo_list_tail_add)->RangeMultiplier(8)->Range(64, 32768)->Complexity();

void BM_reference_std_list_push_back(benchmark::State &state) {
  for (auto _ : state) {
    std::list<std::unique_ptr<element>> list;
    for (int64_t i = 0; i < state.range(0); ++i) {
      list.push_back(std::make_unique<element>(element{static_cast<int>(i)}));
    }
    benchmark::DoNotOptimize(list.back());
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_reference_std_list_push_back)->RangeMultiplier(8)->Range(64, 32768)->Complexity();

void BM_kivo_dynamic_buffer_appendf(benchmark::State &state) {
  for (auto _ : state) {
    auto buffer = kivo_dynamic_buffer_init(16);
    for (int64_t i = 0; i < state.range(0); ++i) {
      // The cast matters: %d reads an int from the variable arguments, while i is 64 bits wide.
      kivo_dynamic_buffer_appendf(buffer.get(), "{\"id\":%d},", static_cast<int>(i));
    }
    benchmark::DoNotOptimize(kivo_dynamic_buffer_data(buffer.get()));
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_kivo_dynamic_buffer_appendf)->RangeMultiplier(8)->Range(64, 32768)->Complexity();

void BM_reference_std_string_append(benchmark::State &state) {
  for (auto _ : state) {
    std::string text;
    for (int64_t i = 0; i < state.range(0); ++i) {
      text += "{\"id\":" + std::to_string(i) + "},";
    }
    benchmark::DoNotOptimize(text.data());
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_reference_std_string_append)->RangeMultiplier(8)->Range(64, 32768)->Complexity();

}  // namespace

BENCHMARK_MAIN();
