// Shared pieces of the command-line tool: opening files and elements by path, messages.
#pragma once

#include <string>
#include <vector>

#include "platform/com_ptr.h"
#include "platform/unknown.h"

namespace cli {

enum Exit { kOk = 0, kFailed = 1, kUsage = 2, kNotOpened = 3 };

// Element names as the user writes them: joined by "/", split literally.
std::vector<std::u16string> SplitPath(const std::string& path);
// A name made safe for a terminal: control characters and backslashes escaped.
std::string Printable(std::u16string_view name);
// Words for a status code, with the code itself.
std::string Describe(HRESULT hr);

void Error(const std::string& file, const std::string& message);

// Opens the file's root storage, or says why not on standard error.
bool OpenRoot(const std::string& file, ComPtr<IStorage>& root);

}  // namespace cli
