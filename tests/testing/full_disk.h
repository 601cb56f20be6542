#pragma once
// Full-disk fixtures. InjectedWriteFault arms the write layer's seam for the
// life of the object (always available). SmallVolume mounts a tmpfs of a
// given size on a fresh folder where the machine lets the test mount (root
// or CAP_SYS_ADMIN on Linux); elsewhere ok() is false and the test should
// skip with skipReason(). One thread per object; the volume is unmounted
// (lazily, so a test's open file cannot keep it) and removed on destruction.

#include <sys/types.h>
#if defined(__linux__)
#include <sys/mount.h>
#endif

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/write_fault.h"
#include "testing/temp_dir.h"

namespace lumivar::testutil {

// Arms one step; a second object may arm the other step. Every plan is
// cleared when either goes.
class InjectedWriteFault {
 public:
  InjectedWriteFault(WriteStep step, int nth, int err, bool repeat = false) {
    armWriteFault(step, nth, err, repeat);
  }
  InjectedWriteFault(const InjectedWriteFault&) = delete;
  InjectedWriteFault& operator=(const InjectedWriteFault&) = delete;
  ~InjectedWriteFault() { disarmWriteFault(); }
};

class SmallVolume {
 public:
  explicit SmallVolume(size_t bytes) : mountPoint_(dir_.path() / "volume") {
    std::filesystem::create_directories(mountPoint_);
#if defined(__linux__)
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", mountPoint_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) ==
        0) {
      mounted_ = true;
    } else {
      why_ = std::string("cannot mount a size-limited tmpfs here: ") + std::strerror(errno);
    }
#else
    (void)bytes;
    why_ = "size-limited volumes are only made on Linux";
#endif
  }
  SmallVolume(const SmallVolume&) = delete;
  SmallVolume& operator=(const SmallVolume&) = delete;
  ~SmallVolume() {
#if defined(__linux__)
    if (mounted_) ::umount2(mountPoint_.c_str(), MNT_DETACH);
#endif
  }

  bool ok() const { return mounted_; }
  const std::string& skipReason() const { return why_; }
  const std::filesystem::path& path() const { return mountPoint_; }

  // Fills the volume with one file until fewer than leave bytes are free.
  void fill(size_t leave) const {
    const std::filesystem::space_info s = std::filesystem::space(mountPoint_);
    if (s.available <= leave) return;
    std::string filler(s.available - leave, 'f');
    std::filesystem::path p = mountPoint_ / "filler";
    FILE* f = std::fopen(p.c_str(), "wb");
    if (!f) return;
    std::fwrite(filler.data(), 1, filler.size(), f);
    std::fclose(f);
  }
  void unfill() const {
    std::error_code ec;
    std::filesystem::remove(mountPoint_ / "filler", ec);
  }

 private:
  TempDir dir_;
  std::filesystem::path mountPoint_;
  bool mounted_ = false;
  std::string why_;
};

}  // namespace lumivar::testutil
