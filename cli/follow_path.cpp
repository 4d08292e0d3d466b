/*
 * Opens a stream by name as a backup entry, handing storage::OpenEntry the tool's own wording for
 * failures.
 */
#include "cli/follow_path.h"

namespace cli {

OpenedEntry OpenEntryNamed(IStorage* storage, const std::u16string& element, bool salvage) {
    return storage::OpenEntry(
        storage, element, [](IStorage* parent, const std::u16string& name, bool folder, HRESULT hr) { return OpenFailure(parent, name, folder, hr); },
        Describe, salvage);
}

}  // namespace cli
