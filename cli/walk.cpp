#include "cli/walk.h"

namespace cli {

namespace {
// A stream that could not be opened, in the tool's own words.
OpenedEntry InOwnWords(OpenedEntry o) {
    if (FAILED(o.openResult)) o.why = "the stream cannot be opened: " + Describe(o.openResult);
    return o;
}
}  // namespace

OpenedEntry OpenEntry(IStorage* storage, const std::u16string& element) {
    return restore::OpenEntry(storage, element, [](IStorage* parent, const std::u16string& name, bool folder, HRESULT hr) {
        return OpenFailure(parent, name, folder, hr);
    });
}

OpenedEntry OpenEntry(const Element& e) { return InOwnWords(restore::OpenEntry(e)); }

OpenedEntry OpenEntry(IStorage* from, uint32_t entry) { return InOwnWords(restore::OpenEntry(from, entry)); }

}  // namespace cli
