#include "dialogs/dialogs.h"

#include <memory>
#include <optional>

#include "base/fs_util.h"
#include "base/log.h"
#include "base/process.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "base/utf8.h"
#include "dialogs/osascript.h"
#include "engine/plan.h"
#include "platform/locations.h"

namespace lumivar {

namespace {

constexpr auto kDialogLimit = std::chrono::minutes(10);
constexpr auto kNotifyLimit = std::chrono::seconds(10);
constexpr auto kOpenLimit = std::chrono::seconds(10);
// What is kept of osascript's output: an answer word or a path.
constexpr size_t kOutputLimit = size_t{1} << 20;
constexpr size_t kLabelMax = 1500;   // code points of the label in the first dialog
constexpr size_t kOneLineMax = 120;  // characters of the label in the second

constexpr const char* kTitle = "Lumivar 助手";

// The first max code points of text, and "…" when there were more.
std::string firstCodePoints(const std::string& text, size_t max) {
  size_t at = 0;
  for (size_t n = 0; n < max && at < text.size(); ++n) at += codePointAt(text, at).length;
  if (at >= text.size()) return text;
  return text.substr(0, at) + "…";
}

void keepBounded(std::string& into, std::string_view chunk) {
  if (into.size() < kOutputLimit) into.append(chunk.substr(0, kOutputLimit - into.size()));
}

}  // namespace

Expected<std::string, std::string> osascript(const ContextPtr& ctx,
                                             const std::vector<std::string>& lines,
                                             const std::vector<std::string>& args) {
  if (ctx->done()) return unexpected(ctx->err());
  std::vector<std::string> argv;
  argv.reserve(lines.size() * 2 + args.size());
  for (const auto& line : lines) {
    argv.push_back("-e");
    argv.push_back(line);
  }
  argv.insert(argv.end(), args.begin(), args.end());

  // Declared before the process: its drain thread writes into them until
  // the process has been waited for or destroyed.
  std::string out, err;
  Expected<Process, StartError> started = Process::start(ProcessOptions{
      .path = platformPath(kOsascriptPath),
      .args = std::move(argv),
      .onStdout = [&out](std::string_view s) { keepBounded(out, s); },
      .onStderr = [&err](std::string_view s) { keepBounded(err, s); },
  });
  if (!started.ok()) return unexpected(started.error().text);
  Process p = std::move(started).value();
  std::optional<ExitStatus> status = p.wait(ctx);
  if (!status) {
    // The dialog closes with its process.
    p.kill();
    p.wait(background());
    return unexpected(ctx->err());
  }
  if (!status->success()) {
    std::string why = status->describe();
    if (const std::string_view e = trimUnicodeWhiteSpace(err); !e.empty()) {
      why += ": " + OneLine(e, kEchoMax);
    }
    return unexpected(why);
  }
  return std::string(trimUnicodeWhiteSpace(out));
}

Answer askApproval(const ContextPtr& ctx, const ActionPlan& plan) {
  const std::string label = firstCodePoints(plan.Label, kLabelMax);
  const std::string verb(kindVerb(plan.Kind));
  const std::vector<std::string> args = {
      "Korvel 想要" + verb + "：\n\n" + label,
      "Lumivar · Korvel 请求操作这台电脑",
      "拒绝",
      "一直允许…",
      "允许一次",
      "要一直允许这类操作吗？\n\n" + verb + "：" + OneLine(label, kOneLineMax) +
          "\n\n• 本次对话都允许：这次对话里同类操作不再询问。\n• "
          "这台电脑以后都允许：以后所有对话都不再询问"
          "（可以在菜单栏「永久允许的操作」里撤销）。",
      "返回",
      "这台电脑以后都允许",
      "本次对话都允许",
  };
  static const std::vector<std::string> kScript = {
      "on run argv",
      "activate",
      "repeat",
      "try",
      "set r to display dialog (item 1 of argv) with title (item 2 of argv) buttons {item 3 of "
      "argv, item 4 of argv, item 5 of argv} default button 1 cancel button 1 with icon caution",
      "on error number -128",
      "return \"deny\"",
      "end try",
      "if button returned of r is (item 5 of argv) then return \"allow\"",
      "try",
      "set s to display dialog (item 6 of argv) with title (item 2 of argv) buttons {item 7 of "
      "argv, item 8 of argv, item 9 of argv} default button 1 cancel button 1 with icon caution",
      "if button returned of s is (item 9 of argv) then return \"always\"",
      "if button returned of s is (item 8 of argv) then return \"forever\"",
      "on error number -128",
      "end try",
      "end repeat",
      "end run",
  };
  const Expected<std::string, std::string> out = osascript(ctx, kScript, args);
  if (ctx->done()) return AnswerDeny;
  if (!out.ok()) {
    logf("approval dialog failed: %s", out.error());
    return AnswerDeny;
  }
  if (out.value() == "allow") return AnswerOnce;
  if (out.value() == "always") return AnswerAlways;
  if (out.value() == "forever") return AnswerForever;
  return AnswerDeny;
}

std::string chooseFolder(const ContextPtr& ctx, std::chrono::milliseconds timeout,
                         const std::string& current) {
  const ContextPtr limited = withTimeout(ctx, timeout);
  // Ended on every way out, so that its timer does not linger.
  const ScopeExit endTimer([&limited] { limited->cancel(); });
  // A folder that is gone would make the chooser fail: start at its default.
  const std::string start = current.empty() || isFolder(current) ? current : std::string();
  static const std::vector<std::string> kScript = {
      "on run argv",
      "activate",
      "try",
      "if (item 2 of argv) is not \"\" then",
      "set f to choose folder with prompt (item 1 of argv) default location (POSIX file (item 2 "
      "of argv))",
      "else",
      "set f to choose folder with prompt (item 1 of argv)",
      "end if",
      "on error number -128",
      "return \"\"",
      "end try",
      "return POSIX path of f",
      "end run",
  };
  const Expected<std::string, std::string> out =
      osascript(limited, kScript, {"选择 Korvel 默认工作的项目文件夹", start});
  if (limited->done()) return "";
  if (!out.ok()) {
    logf("folder chooser failed: %s", out.error());
    return "";
  }
  if (out.value().empty()) return "";
  std::string path(trimBack(out.value(), "/"));
  if (path.empty()) path = "/";
  // The student may have chosen a folder that was removed meanwhile.
  return isFolder(path) ? path : "";
}

void showMessage(const std::string& text, bool warning) {
  static const std::vector<std::string> kScript = {
      "on run argv",
      "activate",
      "if (item 3 of argv) is \"warn\" then",
      "display dialog (item 2 of argv) with title (item 1 of argv) buttons {\"好\"} default button "
      "1 with icon caution",
      "else",
      "display dialog (item 2 of argv) with title (item 1 of argv) buttons {\"好\"} default button "
      "1 with icon note",
      "end if",
      "end run",
  };
  const ContextPtr limit = withTimeout(background(), kDialogLimit);
  const auto out = osascript(limit, kScript, {kTitle, text, warning ? "warn" : "note"});
  limit->cancel();
  if (!out.ok()) logf("message dialog failed: %s", out.error());
}

bool confirm(const std::string& message, const std::string& confirmLabel,
             const std::string& cancelLabel) {
  static const std::vector<std::string> kScript = {
      "on run argv",
      "activate",
      "try",
      "display dialog (item 2 of argv) with title (item 1 of argv) buttons {item 3 of argv, item 4 "
      "of argv} default button 1 cancel button 1 with icon caution",
      "on error number -128",
      "return \"no\"",
      "end try",
      "return \"yes\"",
      "end run",
  };
  const ContextPtr limit = withTimeout(background(), kDialogLimit);
  const auto out = osascript(limit, kScript, {kTitle, message, cancelLabel, confirmLabel});
  limit->cancel();
  if (!out.ok()) {
    logf("confirmation dialog failed: %s", out.error());
    return false;
  }
  return out.value() == "yes";
}

void notify(const std::string& title, const std::string& text) {
  static const std::vector<std::string> kScript = {
      "on run argv",
      "display notification (item 2 of argv) with title (item 1 of argv)",
      "end run",
  };
  const ContextPtr limit = withTimeout(background(), kNotifyLimit);
  const auto out = osascript(limit, kScript, {title, text});
  limit->cancel();
  if (!out.ok()) logf("notification failed: %s", out.error());
}

Expected<void, std::string> openURL(const std::string& url) {
  auto started =
      startUnwaited(ProcessOptions{.path = systemTool("open"), .args = {url}}, kOpenLimit);
  if (!started.ok()) return unexpected(started.error().text);
  return {};
}

}  // namespace lumivar
