/*
 * Claims live in one map keyed by path, while two side indexes, by device and inode and by folded
 * path, hold only paths, so a lookup through either ends in Find. Add and Settle fill the indexes,
 * and forgetting a claim takes its rows out of them as well. The set of top-folder names stands
 * apart: forgetting never shrinks it.
 */
#include "extract/name_claims.h"

#include <cctype>
#include <clocale>
#include <cwctype>
#include <locale.h>

#include "platform/text.h"

namespace restore {

void NameClaims::Add(const std::string& disk, Claim claim) {
    if (!m_keepPrefix.empty() && disk.compare(0, m_keepPrefix.size(), m_keepPrefix) == 0 && disk.find('/') == std::string::npos)
        m_keptTop.insert(disk);
    if (claim.identity.known) m_identities[{claim.identity.dev, claim.identity.ino}] = disk;
    if (m_folding) m_folded.emplace(Fold(disk), disk);
    // Last, since the claim is moved from here. A path already claimed keeps its first claim.
    m_claims.emplace(disk, std::move(claim));
}

void NameClaims::Settle(const std::string& disk, const FileIdentity& id) {
    auto it = m_claims.find(disk);
    if (it == m_claims.end()) return;
    it->second.pending = 0;
    it->second.identity = id;
    if (id.known) m_identities[{id.dev, id.ino}] = disk;
}

const NameClaims::Claim* NameClaims::FindIdentity(const FileIdentity& id) const {
    if (!id.known) return nullptr;
    auto it = m_identities.find({id.dev, id.ino});
    return it == m_identities.end() ? nullptr : Find(it->second);
}

const NameClaims::Claim* NameClaims::FindFolded(const std::string& disk) const {
    if (!m_folding) return nullptr;
    auto it = m_folded.find(Fold(disk));
    // A path never clashes with itself: with "A.txt" claimed, "a.txt" finds that claim, "A.txt"
    // finds nothing.
    return it == m_folded.end() || it->second == disk ? nullptr : Find(it->second);
}

std::string NameClaims::Fold(const std::string& disk) {
    static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    std::u16string wide = platform::ToWide(disk);
    for (char16_t& c : wide) {
        if (platform::IsSurrogate(c)) continue;  // a half of a pair stays as it is
        const wint_t lower = utf8 ? ::towlower_l(c, utf8) : (c < 0x80 ? static_cast<wint_t>(std::tolower(c)) : c);
        // A result too large for one UTF-16 unit is dropped and the character stays.
        if (lower < 0x10000) c = static_cast<char16_t>(lower);
    }
    return platform::ToNarrow(wide);
}

const NameClaims::Claim* NameClaims::Find(const std::string& disk) const {
    auto it = m_claims.find(disk);
    return it == m_claims.end() ? nullptr : &it->second;
}

void NameClaims::Erased(const std::string& disk, const Claim& claim) {
    if (claim.identity.known) {
        auto id = m_identities.find({claim.identity.dev, claim.identity.ino});
        // The row may by now name another path with the same identity; that one must stay.
        if (id != m_identities.end() && id->second == disk) m_identities.erase(id);
    }
    if (m_folding) {
        auto f = m_folded.find(Fold(disk));
        if (f != m_folded.end() && f->second == disk) m_folded.erase(f);
    }
}

void NameClaims::ForgetBelow(const std::string& disk) {
    if (disk.empty()) {
        m_claims.clear();
        m_identities.clear();
        m_folded.clear();
        return;
    }
    // The slash keeps siblings out: for "a", "a/b" goes but "ab" and "a.txt" stay. Sorted order
    // puts everything below the folder in one run.
    const std::string prefix = disk + "/";
    auto it = m_claims.lower_bound(prefix);
    while (it != m_claims.end() && it->first.compare(0, prefix.size(), prefix) == 0) {
        // Before the erase, which destroys the key and claim passed here.
        Erased(it->first, it->second);
        it = m_claims.erase(it);
    }
}

void NameClaims::Forget(const std::string& disk) {
    ForgetBelow(disk);
    auto it = m_claims.find(disk);
    if (it == m_claims.end()) return;
    Erased(it->first, it->second);
    m_claims.erase(it);
}

}  // namespace restore
