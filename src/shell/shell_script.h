#pragma once
// The text side of a shell command: its permission rule key, the wrapper
// script that runs it in a working directory and reports where it ended, the
// temporary script file, and the quoting that keeps paths intact.
//
// Pure functions apart from writeScript, which touches only its own file. Safe from any thread;
// nothing here waits.

#include <optional>
#include <string>
#include <string_view>

#include "base/temp_file.h"

namespace lumivar {

inline constexpr size_t kMaxCommandBytes = 100000;

// The value between single quotes, each inner ' written as '\''.
std::string shellQuote(std::string_view value);

// "bash:<program>" (A-Z folded) when the first word is a program name the
// shell reads literally (plain characters, or one whole quoted path) and no
// word can make the shell run code of its own; "bash:exact:<command>" for
// anything else: a command that chains, pipes, redirects, expands "$",
// substitutes a command or process, carries a glob qualifier, or whose first
// word is an assignment (which may change what the program is or does), an
// expansion, an escape, a glob, glued quotes or a reserved word.
std::string RuleFor(std::string_view command);

// The wrapper: with cwdFile, a trap that writes the physical directory into it
// when the shell exits; then the change into dir (home when it is gone); then
// the command.
std::string script(std::string_view command, std::string_view dir,
                   const std::optional<std::string>& cwdFile);

// Writes text into a new "lumivar-*.sh" file in the temporary folder and
// returns its path; the caller removes it (a TempFile of base/temp_file.h).
// Raises ToolError io_error.
std::string writeScript(std::string_view text);

}  // namespace lumivar
