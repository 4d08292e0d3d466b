#include "browse/file_types.h"

#include <QHash>
#include <QMimeDatabase>

#include "platform/text.h"
#include "res/resources.h"

QString NameToLabel(const char16_t* name) {
    if (!name) return QString();
    return NameToLabel(std::u16string_view(name, platform::WideLength(name)));
}

QString NameToLabel(std::u16string_view name) {
    // Names without surrogates are copied as they are, which is what the conversion through
    // UTF-8 would give them; only the others need it.
    for (char16_t u : name)
        if (u >= 0xD800 && u <= 0xDFFF) return QString::fromStdString(platform::ToNarrow(name));
    return QString(reinterpret_cast<const QChar*>(name.data()), static_cast<qsizetype>(name.size()));
}

QString FileExtension(const QString& name) {
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : name.mid(dot + 1).toLower();
}

const FileTypeInfo& FileTypeFor(const QString& name) {
    static QHash<QString, FileTypeInfo> cache;
    static const QIcon fallback = res::FileIcon();
    // Most extensions are short and plain ASCII: lower-cased on the stack and looked up without
    // making a string, which a list of many entries would otherwise pay for twice each.
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    constexpr qsizetype kShort = 16;
    if (const qsizetype len = dot < 0 ? 0 : name.size() - dot - 1; len <= kShort) {
        QChar lowered[kShort];
        bool ascii = true;
        for (qsizetype i = 0; i < len && ascii; ++i) {
            const char16_t u = name[dot + 1 + i].unicode();
            ascii = u < 0x80;
            lowered[i] = QChar(u >= u'A' && u <= u'Z' ? char16_t(u + 32) : u);
        }
        if (ascii) {
            auto it = cache.constFind(QString::fromRawData(lowered, len));
            if (it != cache.constEnd()) return *it;
        }
    }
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
