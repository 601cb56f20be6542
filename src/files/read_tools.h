#pragma once
// The read tools: "mac_read" (a text file as numbered lines, a window at a
// time; an image as a scaled JPEG; a PDF's size) and "device_read_bytes" (a
// PDF's bytes in chunks of at most 4 MiB, for the service).
//
// The planners check the arguments and return plans whose Run reads the file.
// A ReadTools must outlive the plans it makes. Thread-safe: it keeps no state
// of its own (read stamps go to the shared FileTools). Reads do not wait on
// anything but the file system; the image reader gets the job's context.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "engine/job.h"
#include "engine/plan.h"
#include "files/file_tools.h"

namespace lumivar {

inline constexpr int64_t kMaxTextBytes = 52428800;   // 50 MiB
inline constexpr int64_t kMaxImageBytes = 41943040;  // 40 MiB
inline constexpr int64_t kMaxPdfBytes = 33554432;    // 32 MiB
inline constexpr int64_t kMaxChunkBytes = 4194304;   // 4 MiB

// Decodes the picture at path (size bytes, at most 40 MiB), scales it to fit
// 1568 by 1568 and encodes it as JPEG. Returns an object with "width" and
// "height" (the picture as stored), "image" (base64 JPEG), "image_type",
// "image_width" and "image_height"; raises ToolError invalid_image
// ("无法读取这张图片：" + error text) when it cannot.
using ImageReader =
    std::function<Result(const ContextPtr& ctx, const std::string& path, int64_t size)>;

class ReadTools {
 public:
  // An empty images makes every picture fail with invalid_image.
  explicit ReadTools(std::shared_ptr<FileTools> files, ImageReader images = {});

  // "mac_read": file_path, offset (1..2147483647, default 1), limit (1..50000,
  // default 2000).
  ActionPlan PlanRead(const JobPtr& job) const;
  // "device_read_bytes": path, offset (0..2147483647, default 0), length
  // (1..4194304, default 4194304).
  ActionPlan PlanReadBytes(const JobPtr& job) const;

  // The run functions of the two plans.
  Result Read(const ContextPtr& ctx, const std::string& scope, const std::string& path,
              int64_t offset, int64_t limit) const;
  Result ReadBytes(const std::string& path, int64_t offset, int64_t length) const;

 private:
  Result readText(const std::string& scope, const std::string& path, int64_t size, int64_t offset,
                  int64_t limit) const;
  Result readImage(const ContextPtr& ctx, const std::string& path, int64_t size) const;

  std::shared_ptr<FileTools> files_;
  ImageReader images_;
};

// The extension of the path's last element from its last "." on ("" without one).
std::string extensionOf(const std::string& path);

}  // namespace lumivar
