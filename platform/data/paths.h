// Paths as text, and the user's home folder. Pure string work except home(), which reads
// the environment the program handed in at start-up (platform/identity.h).
#pragma once

#include <string>

namespace hv {

// A standardized path: "~" expanded, "." and empty components dropped, ".." resolved
// in absolute paths, no trailing separator.
std::string standardize(const std::string& path);
// Joins path components with exactly one separator between them.
std::string join(const std::string& a, const std::string& b);
// The path without its last component ("" for a bare name, "/" for "/x").
std::string parentOf(const std::string& path);
std::string lastComponent(const std::string& path);
// The app bundle a program lies in as its main executable would (.../X.app/Contents/
// MacOS/program), judged by the path alone; "" when the program lies elsewhere.
std::string bundleOfProgram(const std::string& program);
// The user's home folder: $HOME when set and absolute, else the account's.
std::string home();
// The account's own home folder as the system records it, whatever HOME says; "" when
// the account has none recorded.
std::string accountHome();

}  // namespace hv
