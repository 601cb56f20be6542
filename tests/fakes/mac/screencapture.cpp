// Stand-in for /usr/sbin/screencapture: writes a real image of the configured
// display ("-D n", counted from 1; the main display without it) or rectangle
// ("-R x,y,w,h" in global points) at the backing scale, as JPEG ("-t jpg",
// the default) or PNG ("-t png"), to the last argument.
//
// The picture is a pattern tests can check: the pixel showing global point
// (x, y) on the display at list index i has red = floor(x) mod 256, green =
// floor(y) mod 256 and blue = 64 + 48 × i (at most 255); points outside every
// display are black. "-C" (include the pointer) is accepted and draws nothing.
//
// config.json's tools.screencapture may give "exit", "stdout", "stderr",
// "hang", or "no_image" (exit as told without writing a picture, as macOS
// does without the screen-recording permission).

#include <spng.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "sim_core.h"

namespace {

struct Rect {
  double x, y, w, h;
};

int fail(const std::string& message) {
  std::fprintf(stderr, "screencapture: %s\n", message.c_str());
  return 1;
}

const simmac::Display* displayAt(const simmac::Config& c, double x, double y, size_t* index) {
  for (size_t i = 0; i < c.displays.size(); ++i) {
    const auto& d = c.displays[i];
    if (x >= d.x && x < d.x + d.width && y >= d.y && y < d.y + d.height) {
      if (index) *index = i;
      return &d;
    }
  }
  return nullptr;
}

unsigned char wrap(double v) {
  const long long f = static_cast<long long>(std::floor(v));
  return static_cast<unsigned char>(((f % 256) + 256) % 256);
}

std::vector<unsigned char> render(const simmac::Config& c, const Rect& r, double scale, int w,
                                  int h) {
  std::vector<unsigned char> rgb(static_cast<size_t>(w) * h * 3);
  for (int py = 0; py < h; ++py) {
    for (int px = 0; px < w; ++px) {
      const double gx = r.x + (px + 0.5) / scale;
      const double gy = r.y + (py + 0.5) / scale;
      unsigned char* p = &rgb[(static_cast<size_t>(py) * w + px) * 3];
      size_t index = 0;
      if (displayAt(c, gx, gy, &index)) {
        p[0] = wrap(gx);
        p[1] = wrap(gy);
        p[2] = static_cast<unsigned char>(std::min<size_t>(255, 64 + 48 * index));
      }
    }
  }
  return rgb;
}

bool writeFile(const std::string& path, const void* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

bool writeJPEG(const std::string& path, const std::vector<unsigned char>& rgb, int w, int h) {
  tjhandle tj = tjInitCompress();
  if (!tj) return false;
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const bool ok =
      tjCompress2(tj, rgb.data(), w, 0, h, TJPF_RGB, &out, &size, TJSAMP_444, 92, 0) == 0 &&
      writeFile(path, out, size);
  tjFree(out);
  tjDestroy(tj);
  return ok;
}

bool writePNG(const std::string& path, const std::vector<unsigned char>& rgb, int w, int h) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  if (!ctx) return false;
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = static_cast<uint32_t>(w);
  ihdr.height = static_cast<uint32_t>(h);
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
  spng_set_ihdr(ctx, &ihdr);
  bool ok = spng_encode_image(ctx, rgb.data(), rgb.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE) == 0;
  size_t size = 0;
  int err = 0;
  void* buf = ok ? spng_get_png_buffer(ctx, &size, &err) : nullptr;
  ok = buf && writeFile(path, buf, size);
  std::free(buf);
  spng_ctx_free(ctx);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  simmac::recordExec("screencapture", args);
  const simmac::ToolOverride o =
      simmac::toolOverride("screencapture", args.empty() ? "" : args.back());
  if (o.hang) {
    for (;;) ::pause();
  }
  if (o.given && (o.exit != 0 || o.noImage)) {
    std::fputs(o.out.c_str(), stdout);
    std::fputs(o.err.c_str(), stderr);
    return o.exit;
  }

  std::string format = "jpg";
  std::optional<int> displayNumber;
  std::optional<Rect> rect;
  std::string output;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if ((a == "-t" || a == "-D" || a == "-R") && i + 1 >= args.size())
      return fail("option " + a + " needs a value");
    if (a == "-t") {
      format = args[++i];
    } else if (a == "-D") {
      displayNumber = std::atoi(args[++i].c_str());
    } else if (a == "-R") {
      Rect r{};
      if (std::sscanf(args[++i].c_str(), "%lf,%lf,%lf,%lf", &r.x, &r.y, &r.w, &r.h) != 4 ||
          r.w <= 0 || r.h <= 0) {
        return fail("invalid rectangle " + args[i]);
      }
      rect = r;
    } else if (!a.empty() && a[0] == '-') {
      continue;  // -x, -C and other flags without a value
    } else {
      output = a;
    }
  }
  if (output.empty()) return fail("no output file");

  const simmac::Config c = simmac::config();
  Rect area{};
  double scale = 1;
  if (rect) {
    area = *rect;
    const simmac::Display* d = displayAt(c, area.x, area.y, nullptr);
    scale = (d ? *d : simmac::mainDisplay(c)).scale;
  } else {
    const simmac::Display* d = &simmac::mainDisplay(c);
    if (displayNumber) {
      if (*displayNumber < 1 || static_cast<size_t>(*displayNumber) > c.displays.size()) {
        return fail("Invalid display specified");
      }
      d = &c.displays[static_cast<size_t>(*displayNumber - 1)];
    }
    area = Rect{d->x, d->y, d->width, d->height};
    scale = d->scale;
  }
  const int w = std::max(1, static_cast<int>(std::lround(area.w * scale)));
  const int h = std::max(1, static_cast<int>(std::lround(area.h * scale)));
  const std::vector<unsigned char> rgb = render(c, area, scale, w, h);
  bool ok = false;
  if (format == "jpg" || format == "jpeg") {
    ok = writeJPEG(output, rgb, w, h);
  } else if (format == "png") {
    ok = writePNG(output, rgb, w, h);
  } else {
    return fail("unsupported format " + format);
  }
  if (!ok) return fail("cannot write " + output);
  std::fputs(o.out.c_str(), stdout);
  std::fputs(o.err.c_str(), stderr);
  return o.given ? o.exit : 0;
}
