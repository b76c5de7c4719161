// A fixture for the image tests: an uploader with a scripted window and its
// own log, and a temporary directory for the files a test writes.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "scripted_window.h"
#include "uploader.h"
#include "uploader_test_log.h"

class TImageFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    up_ = std::make_unique<TQZ_Uploader>(log_.Id());
    up_->SetWindow(&window_);
    char pattern[] = "/tmp/qz_images_XXXXXX";
    dir_ = mkdtemp(pattern);
  }
  void TearDown() override {
    up_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::string WriteFile(const std::string& name, const std::string& bytes) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  TUploaderTestLog log_;
  TScriptedWindow window_;
  std::unique_ptr<TQZ_Uploader> up_;
  std::string dir_;
};
