// The list of formats a clipboard data object offers, handed out one row at a time.
#pragma once

#include <atomic>

#include "platform/data_object.h"

class CFormatEnum final : public platform::CountedObject<IEnumFORMATETC> {
public:
    // Enumerates the `count` rows at `formats`, which belong to `owner`: the enumerator holds a
    // reference to it, so the rows stay valid for as long as the enumerator lives, whoever lets
    // the owner go first. Reference count 0; the creator takes the first through QueryInterface.
    CFormatEnum(const FORMATETC* formats, ULONG count, IUnknown* owner);
    ~CFormatEnum();  // reached through Release only
    CFormatEnum(const CFormatEnum&) = delete;
    CFormatEnum& operator=(const CFormatEnum&) = delete;

    // Copies up to `celt` rows from the cursor on; S_OK when all `celt` came, else S_FALSE.
    HRESULT Next(ULONG celt, FORMATETC* rgelt, ULONG* pceltFetched) override;
    // S_FALSE, with the cursor at the end, when fewer than `celt` rows remain.
    HRESULT Skip(ULONG celt) override;
    HRESULT Reset() override;
    // Not offered: E_NOTIMPL.
    HRESULT Clone(IEnumFORMATETC** ppenum) override;

private:
    ULONG m_nPos = 0;
    ULONG m_nCount;
    const FORMATETC* m_pFormats;
    IUnknown* m_spOwner;
};
