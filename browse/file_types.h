// Icon and type text for a saved file, judged by its name's extension alone (no file on disk is
// looked at). Each extension is looked up once and kept for the program's life.
#pragma once

#include <QIcon>
#include <QString>
#include <string_view>

struct FileTypeInfo {
    QIcon icon;    // never null: our own file icon stands in where the theme has none
    QString type;  // e.g. "plain text document"; "XYZ File" for an extension nobody knows
};

// The text the viewer shows for an element's name (up to its first zero unit; null for none):
// half of a surrogate pair shows as "?", as everywhere the name is written out.
QString NameToLabel(const char16_t* name);
QString NameToLabel(std::u16string_view name);

// The extension that decides: the text after the name's last dot, lower-cased; empty for none.
QString FileExtension(const QString& name);
const FileTypeInfo& FileTypeFor(const QString& name);
