#include "computer/graphics.h"

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/process.h"
#include "platform/dynamic_library.h"
#include "platform/locations.h"
#include "platform/main_thread.h"
#include "platform/objc.h"

namespace lumivar {
namespace {

constexpr const char* kHeadlessMessage = "本地测试模式（无界面）不使用屏幕和鼠标键盘。";
// The simulation tests look for 屏幕录制 in this message and 辅助功能 in the next, so a new wording must
// keep both.
constexpr const char* kScreenMessage =
    "Lumivar Helper 还没有“屏幕录制”权限。请让学生在「系统设置 › 隐私与安全性 › "
    "屏幕与系统音频录制」中打开 "
    "Lumivar Helper，然后点菜单栏 Lumivar 图标里的「重新启动助手」，再重试。";
constexpr const char* kInputMessage =
    "Lumivar Helper 还没有“辅助功能”权限，macOS 会忽略模拟的鼠标和键盘。请让学生在「系统设置 › "
    "隐私与安全性 › "
    "辅助功能」中打开 Lumivar Helper，再重试。";
// Limits the open process only; the 10 s named in the accessibility log line is not taken from
// here.
constexpr auto kOpenLimit = std::chrono::seconds(10);

// Holds the libraries beside the pointers into them, so that both live equally long.
struct Bindings {
  std::vector<DynamicLibrary> libraries;
  GraphicsFunctions functions;
  GraphicsStatus status;
};

Bindings bindAll() {
  Bindings b;
  // The indexes 0 to 2 below rely on this order. A library that does not open ends the load before
  // any function is bound, with the loader's error unchanged.
  for (const char* name : {"CoreGraphics", "CoreFoundation", "ApplicationServices"}) {
    auto lib = DynamicLibrary::open(frameworkPath(name));
    if (!lib.ok()) {
      b.status = lib.error();
      return b;
    }
    b.libraries.push_back(std::move(*lib));
  }
  const DynamicLibrary& cg = b.libraries[0];
  const DynamicLibrary& cf = b.libraries[1];
  const DynamicLibrary& as = b.libraries[2];
  GraphicsFunctions& f = b.functions;
  // In the table's order; the first missing one names the failure.
  const std::array<GraphicsStatus, 17> bound{
      cg.bind(f.CGGetActiveDisplayList, "CGGetActiveDisplayList"),
      cg.bind(f.CGMainDisplayID, "CGMainDisplayID"),
      cg.bind(f.CGDisplayBounds, "CGDisplayBounds"),
      cg.bind(f.CGEventCreate, "CGEventCreate"),
      cg.bind(f.CGEventGetLocation, "CGEventGetLocation"),
      cg.bind(f.CGEventCreateMouseEvent, "CGEventCreateMouseEvent"),
      cg.bind(f.CGEventCreateKeyboardEvent, "CGEventCreateKeyboardEvent"),
      cg.bind(f.CGEventCreateScrollWheelEvent2, "CGEventCreateScrollWheelEvent2"),
      cg.bind(f.CGEventSetFlags, "CGEventSetFlags"),
      cg.bind(f.CGEventSetIntegerValueField, "CGEventSetIntegerValueField"),
      cg.bind(f.CGEventKeyboardSetUnicodeString, "CGEventKeyboardSetUnicodeString"),
      cg.bind(f.CGEventPost, "CGEventPost"),
      cg.bind(f.CGPreflightScreenCaptureAccess, "CGPreflightScreenCaptureAccess"),
      cg.bind(f.CGRequestScreenCaptureAccess, "CGRequestScreenCaptureAccess"),
      cf.bind(f.CFRelease, "CFRelease"),
      as.bind(f.AXIsProcessTrusted, "AXIsProcessTrusted"),
      as.bind(f.AXIsProcessTrustedWithOptions, "AXIsProcessTrustedWithOptions"),
  };
  // All seventeen were tried before this loop. If CGEventPost and CFRelease are both missing, the
  // message names CGEventPost, and the table is cleared so that no half-bound set can be used.
  for (const auto& s : bound) {
    if (!s.ok()) {
      b.status = "无法载入 macOS 图形接口：" + s.error();
      b.functions = GraphicsFunctions{};
      return b;
    }
  }
  return b;
}

// Made on the first call and kept for the life of the process: the bound
// functions may be called until the very end, from any thread.
const Bindings& bindings() {
  // Not deleted, so no destructor at exit takes the table from a thread still using it. The
  // static's initialisation makes simultaneous first callers wait for one bindAll.
  static const Bindings* b = new Bindings(bindAll());
  return *b;
}

// The accessibility prompt: a dictionary {"AXTrustedCheckOptionPrompt": YES}
// built inside an autorelease pool of its own. Runs on the main thread; owns
// nothing of its caller, since the caller stops waiting after 10 s.
void promptForAccessibility(const GraphicsFunctions* f) {
  auto rt = objc::loadObjC();
  if (!rt.ok()) {
    logf("accessibility prompt not shown: %s", rt.error());
    return;
  }
  const objc::Runtime& r = **rt;
  objc::AutoreleasePool pool(r);
  objc::id key = objc::nsString(r, "AXTrustedCheckOptionPrompt");
  objc::id yes = objc::sendClass<objc::id, objc::BOOL>(r, "NSNumber", "numberWithBool:", objc::YES);
  objc::id options = objc::sendClass<objc::id, objc::id, objc::id>(
      r, "NSDictionary", "dictionaryWithObject:forKey:", yes, key);
  f->AXIsProcessTrustedWithOptions(options);
}

}  // namespace

GraphicsStatus loadGraphics() { return bindings().status; }

GraphicsStatus headlessAccessRefusal() { return std::string(kHeadlessMessage); }

const GraphicsFunctions* graphicsFunctions() {
  const Bindings& b = bindings();
  return b.status.ok() ? &b.functions : nullptr;
}

bool screenAccessGranted() {
  const GraphicsFunctions* f = graphicsFunctions();
  return f && f->CGPreflightScreenCaptureAccess();
}

bool inputAccessGranted() {
  const GraphicsFunctions* f = graphicsFunctions();
  return f && f->AXIsProcessTrusted();
}

GraphicsStatus checkScreenAccess() {
  if (GraphicsStatus s = loadGraphics(); !s.ok()) return s;
  const GraphicsFunctions* f = graphicsFunctions();
  if (f->CGPreflightScreenCaptureAccess()) return {};
  static std::once_flag prompted;
  std::call_once(prompted, [f] {
    f->CGRequestScreenCaptureAccess();
    openPrivacyPane("Privacy_ScreenCapture");
  });
  return std::string(kScreenMessage);
}

GraphicsStatus checkInputAccess() {
  if (GraphicsStatus s = loadGraphics(); !s.ok()) return s;
  const GraphicsFunctions* f = graphicsFunctions();
  if (f->AXIsProcessTrusted()) return {};
  static std::once_flag prompted;
  std::call_once(prompted, [f] {
    if (!onMainSync(background(), [f] { promptForAccessibility(f); })) {
      logf("accessibility prompt: the main thread did not run it within 10 s");
    }
    openPrivacyPane("Privacy_Accessibility");
  });
  return std::string(kInputMessage);
}

CursorLocation cursorLocation() {
  const GraphicsFunctions* f = graphicsFunctions();
  if (!f) return {};
  void* event = f->CGEventCreate(nullptr);
  if (!event) return {};
  // An event created without a source carries the pointer's current position. The point is copied
  // out before the release that a Create function requires of its caller.
  const cgPoint at = f->CGEventGetLocation(event);
  f->CFRelease(event);
  return CursorLocation{true, at.x, at.y};
}

void openPrivacyPane(std::string_view anchor) {
  std::string url = "x-apple.systempreferences:com.apple.preference.security?";
  url.append(anchor);
  auto started =
      startUnwaited(ProcessOptions{.path = systemTool("open"), .args = {url}}, kOpenLimit);
  if (!started.ok()) logf("cannot open the privacy settings: %s", started.error().text);
}

}  // namespace lumivar
