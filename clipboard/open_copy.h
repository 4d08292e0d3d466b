// The copy of an entry that is opened in the desktop's program for its type: written as a paste
// writes an entry (paste_job.h), into the same private temporary folder, and made read-only, so
// that a program that saves into it is told, rather than changes going nowhere. These copies live
// in the paste's folders, apart from the clipboard's, and are removed as the paste's are: with the
// program, or after a crash by the next viewer's start.
#pragma once

#include <QString>

#include "platform/unknown.h"

namespace clipboard {

// The local path of the copy of `entry` (an entry stream of the list); empty, with nothing left
// behind, when it cannot be written.
QString WriteOpenCopy(IStream* entry);

}  // namespace clipboard
