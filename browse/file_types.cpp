#include "browse/file_types.h"

#include <QHash>
#include <QMimeDatabase>

#include "res/resources.h"

QString FileExtension(const QString& name) {
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : name.mid(dot + 1).toLower();
}

const FileTypeInfo& FileTypeFor(const QString& name) {
    static QHash<QString, FileTypeInfo> cache;
    static const QIcon fallback = res::FileIcon();
    const QString ext = FileExtension(name);
    auto it = cache.constFind(ext);
    if (it != cache.constEnd()) return *it;

    static const QMimeDatabase db;
    // A made-up name with the extension alone, so that every name with it gets the same answer
    // and the database never looks for a file (MatchExtension reads nothing from disk).
    QMimeType mime;
    if (!ext.isEmpty()) mime = db.mimeTypeForFile(QStringLiteral("entry.") + ext, QMimeDatabase::MatchExtension);
    FileTypeInfo info;
    if (mime.isValid() && !mime.isDefault()) {
        info.type = mime.comment();
        for (const QString& icon : {mime.iconName(), mime.genericIconName()})
            if (info.icon.isNull() && QIcon::hasThemeIcon(icon)) info.icon = QIcon::fromTheme(icon);
    }
    if (info.type.isEmpty()) info.type = ext.isEmpty() ? QStringLiteral("File") : ext.toUpper() + QStringLiteral(" File");
    if (info.icon.isNull()) info.icon = fallback;
    return *cache.insert(ext, std::move(info));
}
