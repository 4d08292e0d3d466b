#include "extract/format_enum.h"

#include <algorithm>

CFormatEnum::CFormatEnum(const FORMATETC* formats, ULONG count, IUnknown* owner)
    : m_nCount(count), m_pFormats(formats), m_spOwner(owner) {
    if (m_spOwner) m_spOwner->AddRef();
}

CFormatEnum::~CFormatEnum() {
    // This may be the owner's last reference and take the rows with it, so m_pFormats must not be
    // read afterwards.
    if (m_spOwner) m_spOwner->Release();
}

HRESULT CFormatEnum::Next(ULONG celt, FORMATETC* rgelt, ULONG* pceltFetched) {
    // With 3 rows and the cursor at 2, a request for 5 copies 1 row, leaves the cursor at 3 and
    // returns S_FALSE.
    const ULONG supplied = m_nPos >= m_nCount ? 0 : std::min(celt, m_nCount - m_nPos);
    // Rows go nowhere without an array to take them; nothing moves.
    if (supplied > 0 && !rgelt) return E_POINTER;
    // Plain copies: no row carries a target device that would need a copy of its own.
    std::copy(m_pFormats + m_nPos, m_pFormats + m_nPos + supplied, rgelt);
    m_nPos += supplied;
    if (pceltFetched) *pceltFetched = supplied;
    return supplied == celt ? S_OK : S_FALSE;
}

HRESULT CFormatEnum::Skip(ULONG celt) {
    const ULONG remaining = m_nPos >= m_nCount ? 0 : m_nCount - m_nPos;
    // Compared with the remainder, not added to the cursor first, because a huge celt would wrap
    // the sum; skipping exactly what remains is still S_OK.
    if (celt <= remaining) {
        m_nPos += celt;
        return S_OK;
    }
    m_nPos = m_nCount;
    return S_FALSE;
}

HRESULT CFormatEnum::Reset() {
    m_nPos = 0;
    return S_OK;
}

HRESULT CFormatEnum::Clone(IEnumFORMATETC** ppenum) {
    if (ppenum) *ppenum = nullptr;
    return E_NOTIMPL;
}
