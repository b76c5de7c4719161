// Stand-in programs for tests: shell scripts in a fresh temporary directory
// that is put first on PATH (or made the whole PATH) while the object lives,
// so that code under test which searches PATH finds them instead of the
// system's programs.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

class StandInPath {
 public:
  enum class Mode { kFirst, kOnly };

  explicit StandInPath(Mode mode = Mode::kFirst) {
    std::string pattern = (std::filesystem::temp_directory_path() / "qz_stand_in_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    const char* old = std::getenv("PATH");
    had_path_ = old != nullptr;
    if (had_path_) old_path_ = old;
    const std::string path =
        mode == Mode::kOnly || !had_path_ ? dir_.string() : dir_.string() + ":" + old_path_;
    ::setenv("PATH", path.c_str(), 1);
  }
  StandInPath(const StandInPath&) = delete;
  StandInPath& operator=(const StandInPath&) = delete;
  ~StandInPath() {
    if (had_path_) {
      ::setenv("PATH", old_path_.c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Writes an executable /bin/sh script `name` with `body` after the #! line.
  void Add(const std::string& name, const std::string& body) const {
    const std::filesystem::path file = dir_ / name;
    {
      std::ofstream out(file);
      out << "#!/bin/sh\n" << body;
    }
    ::chmod(file.c_str(), 0755);
  }

  // A path inside the directory, for files that the scripts write.
  std::string File(const std::string& name) const { return (dir_ / name).string(); }

  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  std::filesystem::path dir_;
  bool had_path_ = false;
  std::string old_path_;
};
