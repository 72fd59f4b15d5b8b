#pragma once
// Remote paths are slash-separated POSIX paths on every system, cleaned
// lexically: nothing here asks the server what a path means.
#include <string>
#include <string_view>

// Repeated and trailing slashes and "." elements removed, ".." resolved
// lexically ("/.." is "/"; a relative path keeps leading ".."); "" gives ".".
std::string cleanPath(std::string_view p);
// The non-empty parts joined with "/" and cleaned; "" when every part is empty.
std::string joinPath(std::string_view a, std::string_view b);
// The last element: trailing slashes removed first; "" gives "." and a path of
// only slashes gives "/".
std::string lastElement(std::string_view p);
// A folder's parent by the same lexical rules ("/a/b" → "/a", "a" → ".").
std::string parentPath(std::string_view p);
