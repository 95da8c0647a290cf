// A directory of its own for each test that needs files: unique, so that
// parallel runs and build trees never share a name, and removed with
// everything in it when the test ends, failed assertions included.
#ifndef SP_REORDER_TESTS_SCRATCH_DIR_H
#define SP_REORDER_TESTS_SCRATCH_DIR_H

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

class scratch_dir {
 public:
  scratch_dir() {
    std::random_device seed;
    std::mt19937_64 random(seed());
    const auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
      path_ = base / ("sp-reorder-test-" + std::to_string(random()));
      // create_directory is false when the name exists already.
      if (std::filesystem::create_directory(path_)) return;
    }
    throw std::runtime_error("no scratch directory could be created");
  }
  scratch_dir(const scratch_dir &) = delete;
  scratch_dir &operator=(const scratch_dir &) = delete;
  ~scratch_dir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  const std::filesystem::path &path() const { return path_; }
  std::filesystem::path file(const std::string &name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

#endif
