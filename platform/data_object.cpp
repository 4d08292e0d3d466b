#include "platform/data_object.h"

void ReleaseStgMedium(STGMEDIUM* medium) {
    if (!medium) return;
    if (medium->pUnkForRelease) {
        // The sender keeps what the medium holds alive through this object.
        medium->pUnkForRelease->Release();
    } else {
        switch (medium->tymed) {
        case TYMED_HGLOBAL: GlobalFree(medium->hGlobal); break;
        case TYMED_ISTREAM: if (medium->pstm) medium->pstm->Release(); break;
        case TYMED_ISTORAGE: if (medium->pstg) medium->pstg->Release(); break;
        case TYMED_FILE: CoTaskMemFree(medium->lpszFileName); break;
        default: break;  // GDI handles do not exist here
        }
    }
    medium->tymed = TYMED_NULL;
    medium->hGlobal = nullptr;
    medium->pUnkForRelease = nullptr;
}
