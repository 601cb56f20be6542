#pragma once
// Pure functions on path text: lexical cleaning, joining, parent folders and
// last elements, Unicode lower case and case-insensitive prefix tests, and
// the user's home folder.
//
// No file-system access, no shared state (homeDirectory reads the
// environment); thread-safe, nothing blocks.

#include <cstdint>
#include <string>
#include <string_view>

namespace lumivar {

// The shortest lexically equivalent path: repeated slashes collapsed, "."
// elements removed, ".." resolved against the element before it (at the root
// it is dropped), no trailing slash. "" gives ".". Symbolic links are not
// consulted.
std::string cleanPath(std::string_view path);

// dir and name joined by exactly one "/" ("" and "/" as dir give "/name").
// name is taken as it stands.
std::string joinPath(std::string_view dir, std::string_view name);

// The last element of path, trailing slashes ignored: "/a/b/" gives "b";
// "/" and "" give "".
std::string baseName(std::string_view path);

// Everything before the last element of a cleaned path: "/a/b" gives "/a",
// "/a" gives "/", "a" gives ".".
std::string parentDir(std::string_view path);

// Each character mapped to its Unicode lower case; invalid UTF-8 bytes stay.
std::string lowerCase(std::string_view text);

// The length of the UTF-8 sequence a lead byte starts; 1 for a stray byte,
// which stands for itself.
size_t utf8Length(unsigned char lead);

// The character's Unicode simple case folding.
int32_t simpleFold(int32_t cp);

// path equals prefix, or starts with it and continues with "/". With
// ignoreCase, characters compare by simple case folding, one by one (so the
// two texts may differ in byte length); otherwise byte for byte.
bool hasPathPrefix(std::string_view path, std::string_view prefix, bool ignoreCase = true);

// $HOME when it is set, else the user database's entry, else "/".
std::string homeDirectory();

}  // namespace lumivar
