// The base of a stream that does only part of what a stream can: every operation but those of a
// counted object answers E_NOTIMPL until the stream says otherwise, as a read-only stream, a
// copy target or a stand-in for one does.
#pragma once

#include "platform/unknown.h"

namespace platform {

// `Counted` is the counted object the stream is: CountedObject<IStream, ISequentialStream> or
// OwnedObject<IStream, ISequentialStream>.
template <class Counted>
class StreamDefaults : public Counted {
public:
    HRESULT Read(void*, ULONG, ULONG*) override { return E_NOTIMPL; }
    HRESULT Write(const void*, ULONG, ULONG*) override { return E_NOTIMPL; }
    HRESULT Seek(LARGE_INTEGER, DWORD, ULARGE_INTEGER*) override { return E_NOTIMPL; }
    HRESULT SetSize(ULARGE_INTEGER) override { return E_NOTIMPL; }
    HRESULT CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override { return E_NOTIMPL; }
    HRESULT Commit(DWORD) override { return E_NOTIMPL; }
    HRESULT Revert() override { return E_NOTIMPL; }
    HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    HRESULT Stat(STATSTG*, DWORD) override { return E_NOTIMPL; }
    HRESULT Clone(IStream**) override { return E_NOTIMPL; }

protected:
    using Counted::Counted;
};

// A stream its maker owns (see OwnedObject), with the defaults above.
using OwnedStream = StreamDefaults<OwnedObject<IStream, ISequentialStream>>;

}  // namespace platform
