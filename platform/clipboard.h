// Clipboard format ids. Formats beyond the predefined ones are registered by name; the same name
// (compared without regard to ASCII case) gives the same id for the life of the process, ids
// counting up from 0xC000.
#pragma once

#include <string>

#include "platform/types.h"

// 0 when the name is null or empty, or when no id is left.
UINT RegisterClipboardFormatA(const char* lpszFormat);

// The name a registered id stands for, zero-terminated and cut to the buffer; the number of
// characters copied, 0 for an id that was never registered.
int GetClipboardFormatNameA(UINT format, char* lpszFormatName, int cchMaxCount);

namespace platform {

// Where clipboard formats are registered. The data object registers its formats through one of
// these, so that a test can watch the order and make a registration fail.
class ClipboardFormats {
public:
    virtual UINT Register(const char* name) = 0;

protected:
    ~ClipboardFormats() = default;
};

// The process's own table (RegisterClipboardFormatA).
ClipboardFormats& ProcessClipboardFormats();

// The name registered for `format`, empty when there is none.
std::string ClipboardFormatName(UINT format);

}  // namespace platform
