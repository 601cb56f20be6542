#pragma once
// Whether the file system compares names with or without letter case, asked
// of the volume itself: APFS and HFS+ as a Mac formats them ignore case,
// ext4, tmpfs and a case-sensitive APFS do not. Path locks, checkpoint keys
// and the project-folder test fold case only where the volume does, so two
// files that differ only in case on a case-sensitive volume stay two files.
//
// Thread-safe: answers are cached per device under a mutex held only for the
// lookup. Blocks only on stat calls; nothing waits otherwise.

#include <functional>
#include <string>

namespace lumivar {

// Whether names below path are compared without letter case. Asks about the
// nearest existing folder or file on the way up from path; answers false
// (exact comparison) when the volume cannot tell.
bool volumeIgnoresCase(const std::string& path);

// What the path-keyed parts use to decide; tests put in a fixed answer.
using CaseRule = std::function<bool(const std::string& path)>;

namespace case_rule_internal {
// The platform's answer for an existing path (case_rule_linux.cpp or
// case_rule_posix.cpp); false when it cannot tell.
bool askVolume(const std::string& existingPath);
}  // namespace case_rule_internal

}  // namespace lumivar
