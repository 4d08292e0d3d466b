#include "cli/walk.h"

namespace cli {

OpenedEntry OpenEntry(IStorage* storage, const std::u16string& element) {
    return restore::OpenEntry(storage, element, [](IStorage* parent, const std::u16string& name, bool folder, HRESULT hr) {
        return OpenFailure(parent, name, folder, hr);
    });
}

}  // namespace cli
