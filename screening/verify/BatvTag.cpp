/*
 * Puts a dated, keyed tag in front of an address, and later checks that tag and takes it off. The
 * code treats keys_ as newest first: SignAddress uses the front key, Validate tries them in turn,
 * and Rotate and Purge read a key's age from its name. With keys_ empty nothing is signed and
 * Validate answers kNotApplicable. SignAddress, Validate, LoadKeys and RotateKeys take lock_,
 * which is not recursive, so the helpers they call expect it held and must not take it again.
 */
#include "screening/verify/BatvTag.h"

#include "database/connection/GlobalSettings.h"
#include "database/screendata/Selectors.h"
#include "foundation/config/EngineServices.h"
#include "foundation/files/DateTime.h"
#include "foundation/files/FileHelpers.h"
#include "foundation/files/Utils.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <strings.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

bool StripBatvTag(std::string& address) {
    bool removed = false;
    while (address.size() >= 5 && strncasecmp(address.c_str(), "prvs=", 5) == 0) {
        // Without a second "=" there is no tag, and the address stays whole.
        const size_t next = address.find('=', 5);
        if (next == std::string::npos) break;
        address.erase(0, next + 1);
        removed = true;
    }
    return removed;
}

namespace {

constexpr int64_t kSecondsPerDay = 86400;
// A gap this large between today and a tag's day is a wrap past 999.
constexpr int64_t kWrapGap = 910;

bool Enabled() { return GlobalSettings("BATV").GetBool("Enable", false); }

// Takes UTC days since 1970-01-01: 20000 gives "2024/10/04". BatvKeyDay turns the name back into
// the number.
std::string DayName(int64_t day) {
    const std::time_t t = std::time_t(day * kSecondsPerDay);
    std::tm parts{};
    gmtime_r(&t, &parts);
    char name[40];
    std::snprintf(name, sizeof name, "%04d/%02d/%02d", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday);
    return name;
}

// An imported key's files must not be imported again, nor lie about.
void RemoveKeyFolder(const std::string& folder) {
    qm::DeleteDirectoryTree(folder);
    // The error_code overload keeps a failed removal from throwing out of LoadKeys.
    std::error_code error;
    std::filesystem::remove(folder, error);
}

} // namespace

// Returns -1 for a name that is no date, which Purge tests for. The day is checked only against
// 31; timegm carries an excess over, so "2024/02/31" counts as 2 March.
int64_t BatvKeyDay(const std::string& name) {
    int year = 0, month = 0, day = 0;
    if (std::sscanf(name.c_str(), "%4d/%2d/%2d", &year, &month, &day) != 3 || month < 1 || month > 12 || day < 1 ||
        day > 31)
        return -1;
    std::tm parts{};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    return int64_t(timegm(&parts)) / kSecondsPerDay;
}

CBATV::CBATV() = default;

void CBATV::SetClockForTesting(Clock clock) {
    std::lock_guard<std::mutex> hold(lock_);
    clock_ = std::move(clock);
}

int64_t CBATV::Now() const { return clock_ ? clock_() : int64_t(std::time(nullptr)); }

int64_t CBATV::Today() {
    std::lock_guard<std::mutex> hold(lock_);
    return Now() / kSecondsPerDay;
}

std::vector<DkimSelectorRecord> CBATV::Keys() {
    std::lock_guard<std::mutex> hold(lock_);
    return keys_;
}

// Hashes "1", the three-digit day, the address and the key, and keeps the first three bytes as six
// hex digits. The address goes in byte for byte, so a change of case gives another digest. Empty
// means the hash failed, and callers must not take it for a match.
std::string CBATV::TagDigest(int day, const std::string& address, const std::string& key) const {
    char ddd[8];
    std::snprintf(ddd, sizeof ddd, "%03d", day);
    const std::string text = std::string("1") + ddd + address + key;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const EVP_MD* sha1 = EVP_get_digestbyname("SHA1");
    if (!sha1 || !EVP_Digest(text.data(), text.size(), digest, &length, sha1, nullptr) || length < 3) return {};
    char hex[8];
    std::snprintf(hex, sizeof hex, "%02x%02x%02x", digest[0], digest[1], digest[2]);
    return hex;
}

void CBATV::SignAddress(char* address, size_t size) {
    std::lock_guard<std::mutex> hold(lock_);
    if (!address || !*address || !Enabled() || keys_.empty() || keys_.front().PrivateKey.empty()) return;
    const size_t length = std::strlen(address);
    // The tag takes 16 characters: "prvs=1", three for the day, six for the digest and "=". A
    // buffer without room for 20 more leaves the address unsigned.
    if (size < length + 20) return;
    // The tag carries its last valid day, not the day of signing, cut to three digits: day 20005
    // is written as 005.
    const int day = int((Now() / kSecondsPerDay + kValidDays) % 1000);
    const std::string digest = TagDigest(day, address, keys_.front().PrivateKey);
    if (digest.empty()) return;
    char tag[24];
    std::snprintf(tag, sizeof tag, "prvs=1%03d%s=", day, digest.c_str());
    const size_t tagLength = std::strlen(tag);
    // The regions overlap, hence memmove; length + 1 takes the terminating zero along.
    std::memmove(address + tagLength, address, length + 1);
    std::memcpy(address, tag, tagLength);
}

int CBATV::Validate(char* address, std::string* detail) {
    std::lock_guard<std::mutex> hold(lock_);
    if (detail) detail->clear();
    if (strncasecmp(address, "postmaster@", 11) == 0 || strncasecmp(address, "abuse@", 6) == 0) return kNotApplicable;
    int result = kNotApplicable;
    // Older keys are tried as well, since tags made before a rotation are still under way. If no
    // key settles it, the last key's result stands.
    for (const DkimSelectorRecord& key : keys_) {
        if (key.PrivateKey.empty()) continue;
        result = CheckTag(detail, address, key);
        if (result == kValid || result == kExpired) break;
    }
    return result;
}

// Rewrites address in place to the plain form once the digest matches, even if the tag then proves
// expired. An untagged address is invalid only while tagging is switched on.
int CBATV::CheckTag(std::string* detail, char* address, const DkimSelectorRecord& key) {
    if (strncasecmp(address, "prvs=", 5) != 0) return Enabled() ? kInvalid : kNotApplicable;
    const std::string whole = address;
    const size_t first = whole.find('=');
    const size_t last = whole.rfind('=');
    const std::string plain = whole.substr(last + 1);
    // Holds the key digit, three day digits and the digest, as in "1005abcdef". It is empty when
    // there is no second "=", and the size test below then keeps the result at kInvalid.
    const std::string tag = last > first ? whole.substr(first + 1, last - first - 1) : std::string();
    const int day = std::atoi(tag.substr(tag.empty() ? 0 : 1, 3).c_str());
    const std::string digest = TagDigest(day, plain, key.PrivateKey);
    if (detail) {
        char text[80];
        std::snprintf(text, sizeof text, "key=%c date=%d sha-1 hmac=%s", tag.empty() ? ' ' : tag[0], day,
                      digest.c_str());
        *detail = text;
    }
    int result = kInvalid;
    if (!digest.empty() && tag.size() > 4 && strcasecmp(digest.c_str(), tag.c_str() + 4) == 0) {
        std::memcpy(address, plain.c_str(), plain.size() + 1);
        result = kValid;
    }
    const int64_t today = (Now() / kSecondsPerDay) % 1000;
    // The tag's own day still counts as valid. With today 120 and day 115 it has expired; with
    // today 998 and day 3 the gap of 995 means the day lies past the wrap, so it has not.
    if (today > day && today - day < kWrapGap) result = kExpired;
    return result;
}

// A failed read leaves keys_ as it was.
void CBATV::ReadKeys(CSmtpDB& db) {
    std::vector<DkimSelectorRecord> keys;
    if (GetSelectorsForDomin(db, keys, 0, false)) keys_ = std::move(keys);
}

void CBATV::LoadKeys(CSmtpDB& db) {
    std::lock_guard<std::mutex> hold(lock_);
    keys_.clear();
    ReadKeys(db);
    if (keys_.empty()) {
        const std::string batv = InstallRoot() + "Pem/_batv/";
        // The _rotate folder is imported only after _batv succeeded; if _batv yields nothing, a
        // fresh key is made instead. Either way the keys are read back from the database.
        if (ImportSelectorKeyFiles(db, batv)) {
            RemoveKeyFolder(batv);
            const std::string rotate = InstallRoot() + "Pem/_rotate/";
            if (ImportSelectorKeyFiles(db, rotate)) {
                RemoveKeyFolder(rotate);
            }
        } else {
            MakeKey(db);
        }
        ReadKeys(db);
    }
    Rotate(db, false);
}

void CBATV::RotateKeys(CSmtpDB& db, bool force) {
    std::lock_guard<std::mutex> hold(lock_);
    Rotate(db, force);
}

// With AutoRotateDays 30, a key of day 20000 serves through day 20030 and is replaced from 20031
// on. An unreadable name counts as day -1 and so is soon overdue. Purge runs whether or not a new
// key is made.
void CBATV::Rotate(CSmtpDB& db, bool force) {
    if (!force) {
        const CGlobalSettingsMap& settings = GlobalSettings("BATV");
        const int days = settings.GetInt("AutoRotateDays", 0);
        // Without any key, a new one is due whatever the dates say.
        if (!settings.GetBool("AutoRotate", false) || days < 1 ||
            (!keys_.empty() && BatvKeyDay(keys_.front().Name) + days >= Now() / kSecondsPerDay)) {
            Purge(db);
            return;
        }
    }
    Purge(db);
    MakeKey(db);
    // Brings the new key to the front of keys_ and drops the purged ones.
    ReadKeys(db);
}

// The newest key stays. An older key made tags until its successor came,
// and those hold for kValidDays after: it goes one day after the last of
// them expired, plus the days an operator asked to keep it.
void CBATV::Purge(CSmtpDB& db) {
    const int64_t keep = kValidDays + 1 + GlobalSettings("BATV").GetInt("SaveOldKeyDays", 0);
    const int64_t today = Now() / kSecondsPerDay;
    // The successor of key i is at i - 1, so this relies on the newest-first order. With a
    // successor of day 20000 and keep at 10, the key goes from day 20010 on; a successor with an
    // unreadable name keeps it.
    for (size_t i = 1; i < keys_.size(); ++i) {
        const int64_t successor = BatvKeyDay(keys_[i - 1].Name);
        if (successor >= 0 && successor + keep <= today) DeleteSelector(db, keys_[i].id);
    }
}

void CBATV::MakeKey(CSmtpDB& db) {
    DkimSelectorRecord key;
    key.domainid = 0;
    // Rotate and Purge later read the key's age from this name, so its format must stay one
    // BatvKeyDay can parse.
    key.Name = DayName(Now() / kSecondsPerDay);
    if (EVP_PKEY* pair = EVP_RSA_gen(1024)) qm::GenerateRSAKeyPair(pair, key);
    WriteSelector(db, key);
}

CBATV& GetBATV() {
    static CBATV batv;
    return batv;
}
