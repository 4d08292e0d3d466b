// The private temporary folder the paste writes its files into: one folder a viewer process,
// "varnex-<pid>-XXXXXX" in the temporary folder, locked while the process lives, with a folder in
// it for each clipboard content written; and the sweep at a viewer's start that removes the folders
// of viewers that are no longer running (killed, crashed), and only theirs.
#pragma once

#include <QString>
#include <string>

namespace clipboard {

// The folder of this process, made on first use; empty if it cannot be.
const std::string& ProcessPath();
QString ProcessFolder();
// Removes the folder of this process with all in it (the end of the program).
void RemoveProcessFolder();

// Removes `path` with all in it; links are removed as links, nothing outside is followed.
void RemovePath(const std::string& path);

// For a viewer's start: removes the folders left by viewers that are no longer running, and only
// theirs: a folder whose lock another process holds stays, and so does one whose process lives.
void RemoveStaleCopies();

}  // namespace clipboard
