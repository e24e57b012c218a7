// A fresh folder per test, removed afterwards, and small file helpers.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace tonebeacon {

inline std::vector<unsigned char> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

inline void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

class TempFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // A name nobody has taken, made by this process alone (create_directory
    // fails on one that exists): mkdtemp's guarantee, on Windows too.
    std::random_device entropy;
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100 && folder_.empty(); ++attempt) {
      char name[40];
      std::snprintf(name, sizeof name, "tonebeacon-test-%08x", static_cast<unsigned>(entropy()));
      std::error_code error;
      if (std::filesystem::create_directory(base / name, error)) folder_ = (base / name).string();
    }
    ASSERT_FALSE(folder_.empty()) << "no fresh folder under " << base;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  std::string file(const std::string& name) const { return folder_ + "/" + name; }

  // Names in the folder (or a sub-folder), sorted: temporary files show up here.
  std::vector<std::string> entries(const std::string& sub = "") const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(sub.empty() ? folder_ : file(sub))) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string folder_;
};

}  // namespace tonebeacon
