// Where the time of a run goes: the scan pass, the load pass, the patch and
// the write, each on its own, on the inputs of make_inputs.py.
//
// usage: stage_benchmarks [--inputs=DIRECTORY] [Google Benchmark options]
//
// The write stage replaces a scratch copy in the inputs directory, sync
// included, so its time depends on that directory's disk; the formatting of
// the records alone is measured beside it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "hex_file.h"
#include "platform.h"
#include "sp_reorder.h"

std::uint16_t *image = nullptr;
int quiet = 1;  // the patch prints nothing here; the benchmark is about its search

namespace {

system_disk disk;

#ifndef SP_REORDER_BENCH_INPUTS
#define SP_REORDER_BENCH_INPUTS "inputs"
#endif

std::string inputs_directory = SP_REORDER_BENCH_INPUTS;

// An input file and its image after the load pass, before the patch.
struct loaded_input {
  std::string path;
  std::size_t bytes = 0;
  std::uint16_t image_end = 0;
  file_identity identity;  // from the scan pass, for the load pass
  std::vector<std::uint16_t> loaded;
};

bool load_input(const std::string &name, loaded_input &input) {
  input.path = inputs_directory + "/" + name;
  std::error_code error;
  input.bytes = static_cast<std::size_t>(std::filesystem::file_size(input.path, error));
  if (error) return false;
  const int scanned = read_hex_file(disk, input.path.c_str(), SCAN_PASS, 0, input.identity);
  if (-scanned <= 0) return false;
  input.image_end = static_cast<std::uint16_t>(-scanned);
  input.loaded.assign(input.image_end + 1u, 0);
  image = input.loaded.data();
  const int status =
      read_hex_file(disk, input.path.c_str(), LOAD_PASS, input.image_end, input.identity);
  image = nullptr;
  return status == 0;
}

void count_bytes(benchmark::State &state, const loaded_input &input) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(input.bytes));
}

void scan_pass(benchmark::State &state, const loaded_input &input) {
  file_identity identity;
  for (auto _ : state)
    benchmark::DoNotOptimize(read_hex_file(disk, input.path.c_str(), SCAN_PASS, 0, identity));
  count_bytes(state, input);
}

void load_pass(benchmark::State &state, const loaded_input &input) {
  std::vector<std::uint16_t> slots(input.loaded.size());
  file_identity identity = input.identity;
  image = slots.data();
  for (auto _ : state) {
    state.PauseTiming();
    std::fill(slots.begin(), slots.end(), 0);
    state.ResumeTiming();
    if (read_hex_file(disk, input.path.c_str(), LOAD_PASS, input.image_end, identity) != 0)
      state.SkipWithError("the load pass failed");
  }
  image = nullptr;
  count_bytes(state, input);
}

void patch(benchmark::State &state, const loaded_input &input) {
  std::vector<std::uint16_t> slots(input.loaded.size());
  image = slots.data();
  for (auto _ : state) {
    state.PauseTiming();
    std::copy(input.loaded.begin(), input.loaded.end(), slots.begin());
    state.ResumeTiming();
    patch_sp_sequence(input.image_end);
    benchmark::ClobberMemory();
  }
  image = nullptr;
  count_bytes(state, input);
}

// The records of the image in the writer's normal form, into the record
// buffer, without any output: the writer's own work.
void format_records(benchmark::State &state, const loaded_input &input) {
  char record[256];
  const std::uint16_t *slots = input.loaded.data();
  for (auto _ : state) {
    std::size_t total = 0;
    unsigned a = 0;
    while (a < input.image_end) {
      if (slots[a] < SLOT_PRESENT) {
        ++a;
        continue;
      }
      unsigned length = 0;
      while (length < 16 && slots[a + length] >= SLOT_PRESENT) ++length;
      total += format_data_record(record, length, a, slots + a);
      a += length;
    }
    benchmark::DoNotOptimize(total);
  }
  count_bytes(state, input);
}

// The whole write: the records, the temporary file, its sync and the
// rename over a scratch copy of the input.
void write(benchmark::State &state, const loaded_input &input) {
  const std::string scratch = inputs_directory + "/write_scratch.hex";
  std::error_code error;
  std::filesystem::copy_file(input.path, scratch,
                             std::filesystem::copy_options::overwrite_existing, error);
  if (error) {
    state.SkipWithError("can not create the scratch file");
    return;
  }
  std::vector<std::uint16_t> slots = input.loaded;
  image = slots.data();
  for (auto _ : state)
    if (write_hex_file(disk, scratch.c_str(), input.image_end, nullptr) != 0)
      state.SkipWithError("the write failed");
  image = nullptr;
  std::filesystem::remove(scratch, error);
  count_bytes(state, input);
}

// Loaded once and kept for the whole run, as the benchmarks refer to them.
std::vector<loaded_input> &inputs() {
  static std::vector<loaded_input> all;
  return all;
}

bool register_stages(const std::string &name) {
  loaded_input input;
  if (!load_input(name, input)) {
    std::fprintf(stderr, "can not load %s/%s; run make_inputs.py first\n",
                 inputs_directory.c_str(), name.c_str());
    return false;
  }
  inputs().push_back(std::move(input));
  const std::string stem = name.substr(0, name.find('.'));
  using stage = void (*)(benchmark::State &, const loaded_input &);
  const std::pair<const char *, stage> stages[] = {
      {"scan_pass", scan_pass}, {"load_pass", load_pass},           {"patch", patch},
      {"format_records", format_records}, {"write_with_sync", write},
  };
  for (const auto &[stage_name, function] : stages) {
    const std::size_t index = inputs().size() - 1;
    benchmark::RegisterBenchmark((std::string(stage_name) + "/" + stem).c_str(),
                                 [run = function, index](benchmark::State &state) {
                                   run(state, inputs()[index]);
                                 })
        ->Unit(benchmark::kMicrosecond);
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  for (int k = 1; k < argc; ++k) {
    const char *prefix = "--inputs=";
    if (std::strncmp(argv[k], prefix, std::strlen(prefix)) == 0) {
      inputs_directory = argv[k] + std::strlen(prefix);
    } else {
      std::fprintf(stderr, "unknown argument %s\n", argv[k]);
      return 1;
    }
  }
  if (!register_stages("full_64k.hex") || !register_stages("firmware_32k.hex")) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
