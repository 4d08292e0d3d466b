// What the entry list's filter field asks for: the entries whose names hold a text, or match a
// pattern, without regard to case.
#pragma once

#include <QString>
#include <QStringView>

class CNameFilter {
public:
    // Empty: every name matches (blanks are part of names, and are matched as they are). A text with "*" or "?" is a pattern for the
    // whole name ("*" any run of characters, "?" any one); any other text matches a name that
    // holds it anywhere.
    explicit CNameFilter(const QString& text = {});

    bool IsEmpty() const { return m_text.isEmpty(); }
    bool IsPattern() const { return m_pattern; }
    bool Matches(QStringView name) const;
    // Every name this filter matches is one `before` matched too (this is a plain text that holds
    // before's plain text): only what `before` left needs testing again.
    bool Narrows(const CNameFilter& before) const;
    QString Text() const { return m_text; }

private:
    QString m_text;  // folded to one case
    bool m_pattern = false;
};
