// Single AES steps by the openssl command line, the independent oracle for
// container fixtures: each call writes its input to a temporary file, runs
// "openssl enc" with an argument vector (no shell) and reads the output file.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "hex_bytes.h"

extern char** environ;

class OpenSslCli {
 public:
  OpenSslCli() {
    char templ[] = "/tmp/qz_cipher_cli_XXXXXX";
    if (mkdtemp(templ) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = templ;
  }
  ~OpenSslCli() {
    ::unlink((dir_ + "/in").c_str());
    ::unlink((dir_ + "/out").c_str());
    ::rmdir(dir_.c_str());
  }

  // openssl enc -aes-128-cbc -nopad -K key -iv iv
  std::string CbcEncrypt(const std::string& key, const std::string& iv, const std::string& data) {
    return Enc({"-aes-128-cbc", "-nopad"}, key, iv, data);
  }
  // openssl enc -aes-128-cfb8 -K key -iv iv
  std::string Cfb8Encrypt(const std::string& key, const std::string& iv, const std::string& data) {
    return Enc({"-aes-128-cfb8"}, key, iv, data);
  }

 private:
  std::string Enc(std::vector<std::string> mode, const std::string& key, const std::string& iv,
                  const std::string& data) {
    const std::string in = dir_ + "/in", out = dir_ + "/out";
    std::ofstream(in, std::ios::binary)
        .write(data.data(), static_cast<std::streamsize>(data.size()));
    std::vector<std::string> args = {"openssl", "enc"};
    args.insert(args.end(), mode.begin(), mode.end());
    args.push_back("-K");
    args.push_back(ToHex(key));
    args.push_back("-iv");
    args.push_back(ToHex(iv));
    args.insert(args.end(), {"-in", in, "-out", out});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot run openssl");
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("openssl failed");
    std::ifstream f(out, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  std::string dir_;
};
