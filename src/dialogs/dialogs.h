#pragma once
// Everything the helper asks or tells the student in a window: small
// AppleScript programs run by osascript in a process of their own, so that
// no dialog ever blocks the main thread. Variable texts travel as arguments
// of the script's run handler, never inside its source. Ending a dialog's
// context kills its process, and the dialog closes with it.
//
// A dialog that cannot be shown (osascript missing or failing) counts as a
// refusal, no folder, false, or is ignored, as each function says.
//
// Thread safety: every function may be called from any thread; each blocks
// its caller until its dialog ends (notify and openURL excepted). Several
// dialogs may be open at once; no state is shared.

#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/expected.h"
#include "ui/ui.h"

namespace lumivar {

struct ActionPlan;

// Runs osascript with "-e" and one line for each script line, in order, then
// the arguments. The output is osascript's standard output trimmed of white
// space at both ends; the error says why the run failed (it could not start,
// exited non-zero, or ctx ended and the process was killed).
Expected<std::string, std::string> osascript(const ContextPtr& ctx,
                                             const std::vector<std::string>& lines,
                                             const std::vector<std::string>& args);

// The local approval of a plan: allow once, always (this conversation),
// forever (a permanent rule), or deny. Deny when ctx ends or the dialog
// cannot be shown. No deadline of its own: ctx bounds it.
Answer askApproval(const ContextPtr& ctx, const ActionPlan& plan);

// The folder chooser, starting at current when that is an existing folder.
// "" when the student cancels, the timeout passes, ctx ends, the dialog
// cannot be shown, or the chosen folder no longer exists.
std::string chooseFolder(const ContextPtr& ctx, std::chrono::milliseconds timeout,
                         const std::string& current);

// A message with one button; waits until it is dismissed (at most 10 min).
void showMessage(const std::string& text, bool warning);

// True only when the student chose the confirm label (at most 10 min).
bool confirm(const std::string& message, const std::string& confirmLabel,
             const std::string& cancelLabel);

// Posts a notification (waits at most 10 s for osascript; results ignored).
void notify(const std::string& title, const std::string& text);

// Starts /usr/bin/open with the URL and does not wait for it (it is reaped
// in the background); the error is that of starting the tool.
Expected<void, std::string> openURL(const std::string& url);

}  // namespace lumivar
