#include "browse/name_filter.h"

namespace {

// One character of a name against one of the (folded) filter, without regard to case. Names are
// folded one character at a time, as they are compared, so that a name is never copied.
bool SameChar(QChar name, QChar folded) {
    if (name == folded) return true;
    return name.toCaseFolded() == folded;
}

// `pattern` ("*" and "?") against the whole of `name`, by the usual single backtrack to the last
// "*": linear in the name for patterns with one "*", and never worse than their product.
bool Glob(QStringView pattern, QStringView name) {
    qsizetype p = 0, n = 0, star = -1, resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == u'*') {
            star = p++;
            resume = n;
        } else if (p < pattern.size() && (pattern[p] == u'?' || SameChar(name[n], pattern[p]))) {
            // "?" takes one whole character: a surrogate pair is one.
            if (pattern[p] == u'?' && name[n].isHighSurrogate() && n + 1 < name.size() && name[n + 1].isLowSurrogate()) ++n;
            ++p;
            ++n;
        } else if (star >= 0) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == u'*') ++p;
    return p == pattern.size();
}

bool Holds(QStringView name, QStringView folded) {
    const qsizetype last = name.size() - folded.size();
    for (qsizetype at = 0; at <= last; ++at) {
        qsizetype i = 0;
        while (i < folded.size() && SameChar(name[at + i], folded[i])) ++i;
        if (i == folded.size()) return true;
    }
    return false;
}

}  // namespace

CNameFilter::CNameFilter(const QString& text) {
    if (text.isEmpty()) return;
    m_text = text.toCaseFolded();
    m_pattern = m_text.contains(QLatin1Char('*')) || m_text.contains(QLatin1Char('?'));
}

bool CNameFilter::Matches(QStringView name) const {
    if (m_text.isEmpty()) return true;
    return m_pattern ? Glob(m_text, name) : Holds(name, m_text);
}

bool CNameFilter::Narrows(const CNameFilter& before) const {
    if (before.IsEmpty()) return true;
    if (m_pattern || before.m_pattern) return false;
    return m_text.contains(before.m_text);
}
