// What Windows file systems can hold, decided from the text of names alone:
// the names players' machines refuse, and the names they take for one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zelvar::publish {

// The rule of Windows that the one path element `name` (UTF-8, no "/")
// breaks, in words, or "" when Windows can hold it: a control character
// (U+0001..U+001F), one of < > : " \ | ? *, a dot or a space at its end, or
// a device name (CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM1..COM9,
// LPT1..LPT9, and COM and LPT with the superscripts 1, 2 or 3) in any letter
// case, alone or before an extension ("nul.txt").
std::string windowsNameRule(std::string_view name);

// `path` as Windows compares names: each character of the Basic
// Multilingual Plane (one UTF-16 code unit) by its simple upper-case
// mapping, the others as they are. Two paths that Windows takes for one
// give the same text. `path` must be valid UTF-8.
std::string windowsFold(std::string_view path);

// Two paths that Windows would take for one.
struct WindowsTwin {
  std::string_view path;   // a file
  std::string_view other;  // a file met before it, or a folder
  bool otherIsFolder = false;
};

// The twins among `files` ("/"-separated paths of files, valid UTF-8): two
// files whose paths fold alike, and a file whose path folds like a folder
// that holds another file. Folders whose names differ only in letter case
// are one folder there, which holds the files of both: no twins. One twin
// for each file that has any, in the order of `files`; the views point into
// `files`.
std::vector<WindowsTwin> windowsTwins(const std::vector<std::string_view>& files);

}  // namespace zelvar::publish
