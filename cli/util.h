// Shared pieces of the command-line tool: opening files and elements by path, messages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/com_ptr.h"
#include "platform/unknown.h"

namespace cli {

enum Exit { kOk = 0, kFailed = 1, kUsage = 2, kNotOpened = 3 };

// Element names as the user writes them: joined by "/"; inside a name "\/" is a "/", "\\" a
// backslash, "\xHH" and "\uHHHH" the UTF-16 unit of that value, "\e" nothing (the escapes
// Printable writes; "\e" is how it writes an empty name).
std::vector<std::u16string> SplitPath(const std::string& path);
// A name made safe for a terminal and fit to be joined into a path that SplitPath takes back:
// control characters (and a space at the start) as \xHH, half of a surrogate pair as \uHHHH, "/"
// and "\" with a backslash, and an empty name as \e.
std::string Printable(std::u16string_view name);
// Words for a status code, with the code itself after them.
std::string Describe(HRESULT hr);
// " (0x80030002)": the code as it follows the words that say what went wrong.
std::string Code(HRESULT hr);
// Why a path could not be followed: the folder parts[failed] (named with the folders above it)
// is missing or cannot be opened.
std::string FailureOnTheWay(const std::vector<std::u16string>& parts, std::size_t failed, HRESULT hr);

// A mistake on the command line in the tool's words: "varnex-cli: what" and where to read more
// ("Try 'varnex-cli --help'."), each on a line of its own; the exit status is then kUsage.
std::string UsageText(const std::string& what);

// "varnex-cli: FILE: message" on standard error; the message says what is wrong in words first.
void Error(const std::string& file, const std::string& message);

// Why the element `name` of `parent` could not be opened as a folder (or a stream), in words
// first: an element of the other kind is named as such, a missing one as missing.
std::string OpenFailure(IStorage* parent, const std::u16string& name, bool wantFolder, HRESULT hr);

// Open an element of `parent` by its full name, every unit of it: a name with a zero unit inside
// (which a lookup by name would stop at) is found through the folder's directory entries.
HRESULT OpenChildStorage(IStorage* parent, const std::u16string& name, ComPtr<IStorage>& out);
HRESULT OpenChildStream(IStorage* parent, const std::u16string& name, ComPtr<IStream>& out);

// Opens the file's root storage, or says why not on standard error.
bool OpenRoot(const std::string& file, ComPtr<IStorage>& root);

// Standard input, output or error closed at start is held on /dev/null opened read-only: no file
// the program opens takes its number (and gets the output written into it), and a write to it
// still fails, as it would have.
void HoldStandardDescriptors();
// True once a write to standard output has failed (a full disk, a closed descriptor, a reader
// gone): the commands stop writing there at the first failure.
bool OutputFailed();
// Flushes and closes standard output, as the last thing the program does. When a write to it
// failed, then or before, says so once on standard error (naming `file` when there is one) and
// turns a status of success into kFailed.
int FinishOutput(const std::string& file, int status);

}  // namespace cli

namespace cli {

// The element names of a path inside a backup. "" and "/" are the root; a leading "/" is
// dropped, and so is a trailing one, which says that a folder is meant (`folder`, when given,
// tells whether there was one); the rest is split by SplitPath.
std::vector<std::u16string> BackupPath(const std::string& path, bool* folder = nullptr);

// Opens the folder at the first `count` of `parts` below `root`; null when it is not there.
ComPtr<IStorage> FindFolder(ComPtr<IStorage> root, const std::vector<std::u16string>& parts, std::size_t count);
// The same, with a message on standard error when the folder is not there.
ComPtr<IStorage> OpenFolderPath(const std::string& file, ComPtr<IStorage> root, const std::vector<std::u16string>& parts,
                                std::size_t count);

// Text of a path of element names, as printed.
std::string PrintablePath(const std::vector<std::u16string>& parts, std::size_t count);

// "R", "H", "S", "A" or "-" for each of the four attributes that matter to a user.
std::string AttributeLetters(uint32_t attributes);

}  // namespace cli
