// Icon and type text for a saved file, judged by its name's extension alone (no file on disk is
// looked at). Each extension is looked up once and kept for the program's life.
#pragma once

#include <QIcon>
#include <QString>

struct FileTypeInfo {
    QIcon icon;    // never null: our own file icon stands in where the theme has none
    QString type;  // e.g. "plain text document"; "XYZ File" for an extension nobody knows
};

// The extension that decides: the text after the name's last dot, lower-cased; empty for none.
QString FileExtension(const QString& name);
const FileTypeInfo& FileTypeFor(const QString& name);
