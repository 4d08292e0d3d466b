/*
 * Turns a status code into a fixed English phrase through a single switch. The phrases are string
 * literals, so the pointer stays valid and must not be freed, and the result is never null. Some
 * codes share a phrase, so the text alone does not identify the code.
 */
#include "platform/types.h"

const char* StatusText(HRESULT hr) {
    switch (hr) {
    case S_OK: return "success";
    case S_FALSE: return "success (false)";
    case E_NOTIMPL: return "operation not implemented";
    case E_NOINTERFACE: return "interface not supported";
    case E_POINTER: return "invalid pointer";
    case E_FAIL: return "unspecified failure";
    case E_OUTOFMEMORY: return "out of memory";
    case E_INVALIDARG: return "invalid argument";
    case STG_E_INVALIDFUNCTION: return "invalid function";
    case STG_E_FILENOTFOUND: return "file or element not found";
    case STG_E_ACCESSDENIED: return "access denied";
    case STG_E_INVALIDPOINTER: return "invalid pointer";
    case STG_E_WRITEFAULT: return "write error";
    case STG_E_READFAULT: return "read error";
    case STG_E_SHAREVIOLATION: return "sharing violation";
    // The platform reports this code when opening a file that exists but is not a compound file,
    // hence the phrase.
    case STG_E_FILEALREADYEXISTS: return "not a compound file";
    case STG_E_INVALIDHEADER: return "invalid compound file header";
    case STG_E_INVALIDNAME: return "invalid name";
    case STG_E_INVALIDFLAG: return "invalid flag";
    case STG_E_DOCFILECORRUPT: return "compound file is damaged";
    default: return "unknown error";
    }
}
