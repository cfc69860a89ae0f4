// The app bundle the file-tree benchmarks work on: laid out the same every time, shaped
// like a real one.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>

namespace bench {

// Lays out an app bundle of `entries` entries (folders, files and links), the same every
// time: frameworks with versioned folders and links, localised resources with many small
// files, and one file in two hundred of a few hundred kB.
class Tree {
 public:
  explicit Tree(int entries) : entries_(entries), data_(512 * 1024, 'h') {}

  int layOut(const std::string& app) {
    made_ = 0;
    unsigned seed = 7;
    auto next = [&] { return seed = seed * 1103515245u + 12345u; };
    folder(app);
    folder(app + "/Contents");
    file(app + "/Contents/Info.plist", 1500);
    folder(app + "/Contents/MacOS");
    file(app + "/Contents/MacOS/Halvik", 90000);
    folder(app + "/Contents/Frameworks");
    folder(app + "/Contents/Resources");
    for (int g = 0; made_ < entries_; ++g) {
      std::string fw = app + "/Contents/Frameworks/Part" + std::to_string(g) + ".framework";
      folder(fw);
      folder(fw + "/Versions");
      folder(fw + "/Versions/A");
      link("A", fw + "/Versions/Current");
      link("Versions/Current/Resources", fw + "/Resources");
      folder(fw + "/Versions/A/Resources");
      file(fw + "/Versions/A/.signature", 64);
      for (int s = 0; s < 9 && made_ < entries_; ++s) {
        std::string sub = fw + "/Versions/A/Resources/r" + std::to_string(s) + ".lproj";
        folder(sub);
        for (int f = 0; f < 10 && made_ < entries_; ++f) {
          unsigned n = next();
          size_t size = n % 200 == 0 ? 100000 + n % 400000 : n % 6000;
          file(sub + "/item" + std::to_string(f) + ".strings", size);
        }
      }
    }
    return made_;
  }

 private:
  void folder(const std::string& path) {
    if (::mkdir(path.c_str(), 0755) == 0) ++made_;
  }
  void file(const std::string& path, size_t size) {
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (size && ::write(fd, data_.data(), std::min(size, data_.size())) < 0) std::perror("write");
    ::close(fd);
    ++made_;
  }
  void link(const std::string& to, const std::string& path) {
    if (::symlink(to.c_str(), path.c_str()) == 0) ++made_;
  }

  const int entries_;
  int made_ = 0;
  std::string data_;
};

// Adds `megabytes` of data to the app in files of 4 MB, each of its own bytes.
inline void addBulk(const std::string& app, int megabytes) {
  const std::string folder = app + "/Contents/Resources/bulk";
  ::mkdir(folder.c_str(), 0755);
  std::string block(4 << 20, 0);
  for (int i = 0; i < megabytes / 4; ++i) {
    for (size_t b = 0; b < block.size(); b += 4096) block[b] = static_cast<char>(i + b / 4096);
    std::ofstream(folder + "/part" + std::to_string(i) + ".bin", std::ios::binary) << block;
  }
}

}  // namespace bench
