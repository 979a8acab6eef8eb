// The test dispatch and the tests that read only what the session holds:
// envelope, headers, size, port, authentication and the score.
#include "foundation/text/TextFunctions.h"
#include "screening/ContentChecks.h"
#include "screening/SieveQM.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

// Null stands for an empty list, which the callers answer with false. The pointer leads into the
// test's own list, so it must not outlive the test.
const std::string* FirstArg(const SieveStringList& list) { return list.empty() ? nullptr : &list.front(); }

// A test without a match type compares with :is, as the language defines.
bool MatchKey(const SieveTest& test, const std::string& value, const std::string& key) {
    const int matchType = test.args.matchType != 0 ? test.args.matchType : SieveTagIs;
    return SieveMatch(matchType, value.size(), test.args.comparator, test.args.relation, key.c_str(), value.c_str());
}

// One matching key is enough, and an empty key list matches nothing.
bool MatchAnyKey(const SieveTest& test, const std::string& value) {
    return std::any_of(test.arg2.begin(), test.arg2.end(),
                       [&](const std::string& key) { return MatchKey(test, value, key); });
}

// The part of an address the test asks for.
std::string AddressPart(int part, std::string value) {
    switch (part) {
        case SieveTagLocalPart: {
            // The local part ends at the first "@" while the domain starts after the last one:
            // "a@b@c" gives "a" and "c". A value without "@" is kept whole in both cases.
            const size_t at = value.find('@');
            if (at != std::string::npos) value.erase(at);
            break;
        }
        case SieveTagDomain: {
            const size_t at = value.rfind('@');
            if (at != std::string::npos) value.erase(0, at + 1);
            break;
        }
        case SieveTagAll:
            break;
        default:
            // An unknown part returns the value as it came, without the trimming the other cases
            // get.
            return value;
    }
    TrimString(value);
    return value;
}

bool IsHeaderNamed(const HeaderField& field, const std::string& name) {
    // Stored names are lower case and end in ":".
    return field.name.size() == name.size() + 1 &&
           StringEquals(std::string_view(field.name).substr(0, name.size()), name);
}

// If several of the wanted tags are present, the one latest in the test's tag list wins; 0 means
// none was found.
int LastTagOf(const SieveTest& test, std::initializer_list<int> wanted) {
    int last = 0;
    for (const int tag : test.args.tags)
        if (std::find(wanted.begin(), wanted.end(), tag) != wanted.end()) last = tag;
    return last;
}

// A size such as "100K": digits, then at most one unit letter. Anything
// else, or a value that does not fit in 64 bits, is no size.
bool ReadSizeKey(const std::string& text, uint64_t& size) {
    size_t i = 0;
    uint64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        // Both steps are checked for overflow, so a long run of digits is refused instead of
        // wrapping round to a small size.
        if (__builtin_mul_overflow(value, uint64_t(10), &value) ||
            __builtin_add_overflow(value, uint64_t(text[i] - '0'), &value))
            return false;
    }
    // At least one digit is needed: an empty text or a bare "K" is refused.
    if (i == 0) return false;
    uint64_t unit = 1;
    if (i < text.size()) {
        switch (text[i]) {
            case 'k':
            case 'K':
                unit = 1024;
                break;
            case 'm':
            case 'M':
                unit = 1048576;
                break;
            case 'g':
            case 'G':
                unit = 1073741824;
                break;
            default:
                return false;
        }
        // Nothing may follow the unit letter, so "10KB" is refused.
        if (++i != text.size()) return false;
    }
    // The unit can overflow as well. "100K" gives 100 * 1024 = 102400, while 17179869184 with "G"
    // would reach 2 to the power 64 and is refused. Use the size only when the result is true.
    return !__builtin_mul_overflow(value, unit, &size);
}

bool ReadDecimal(const std::string& text, long& number) {
    if (text.empty()) return false;
    char* end = nullptr;
    // strtol sets errno when a number is out of range but does not clear it on success, so an
    // older error would otherwise be taken for a failure here.
    errno = 0;
    number = std::strtol(text.c_str(), &end, 10);
    // The whole text must be used up: "25" is read, "25x" is refused.
    return errno == 0 && end && *end == '\0';
}

} // namespace

// Hands the test to the method for its id. Two ids share the white-list test and two the
// black-list test, so either name of a pair gives the same answer.
bool CSieveQM::EvaluateTest(const SieveTest& test) {
    switch (test.id) {
        case SieveTestAddress:
            return TestAddress(test);
        case SieveTestExists:
            return TestExists(test);
        case SieveTestSize:
            return TestSize(test);
        case SieveTestHeader:
            return TestHeader(test);
        case SieveTestEnvelope:
            return TestEnvelope(test);
        case SieveTestSpamTest:
            return TestSpam(test);
        case SieveTestVirusTest:
            return TestVirus(test);
        case SieveTestBody:
            return TestBody(test);
        case SieveTestOutbreakProtection:
            return TestOutbreak(test);
        case SieveTestIp:
            return TestIp(test);
        case SieveTestLookup:
            return TestLookup(test);
        case SieveTestPort:
            return TestPort(test);
        case SieveTestAuth:
            return TestAuth(test);
        case SieveTestVerify:
            return TestVerify(test);
        case SieveTestDomainKeys:
            return TestDomainKeys(test);
        case SieveTestDkim:
            return TestDkim(test);
        case SieveTestSenderId:
            return TestSenderId(test);
        case SieveTestCbv:
            return TestCallback(test);
        case SieveTestExempt:
        case SieveTestWhitelisted:
            return TestWhitelisted(test);
        case SieveTestBlocklist:
        case SieveTestBlacklisted:
            return TestBlacklisted(test);
        case SieveTestSpamTotal:
            return TestSpamTotal(test);
        case SieveTestVbr:
            return TestVbr(test);
        case SieveTestAttach:
            return TestAttach(test);
        default:
            // allof, anyof, not, true and false are the interpreter's own.
            return false;
    }
}

// True as soon as one header with a listed name matches one key; repeated headers of the same name
// are tried in turn.
bool CSieveQM::TestHeader(const SieveTest& test) {
    for (const std::string& name : test.arg1)
        for (const HeaderField& field : state_.message.headers.Headers())
            if (IsHeaderNamed(field, name) && MatchAnyKey(test, field.value)) return true;
    return false;
}

bool CSieveQM::TestAddress(const SieveTest& test) {
    for (const std::string& name : test.arg1) {
        for (const HeaderField& field : state_.message.headers.Headers()) {
            if (!IsHeaderNamed(field, name)) continue;
            // The cleaning changes its argument, so it works on a copy and the stored header stays
            // whole for other tests.
            std::string address = field.value;
            CleanAddressString(address);
            if (MatchAnyKey(test, AddressPart(test.args.addressPart, address))) return true;
        }
    }
    return false;
}

bool CSieveQM::TestEnvelope(const SieveTest& test) {
    for (const std::string& name : test.arg1) {
        const std::string* value = nullptr;
        if (StringEquals(name, "from"))
            value = &record_.mailfrom;
        else if (StringEquals(name, "to"))
            value = &record_.rcptto;
        // Names other than "from" and "to" are passed over, and so is an empty address: a message
        // with an empty sender matches no key, not even an empty one.
        if (!value || value->empty()) continue;
        if (MatchAnyKey(test, AddressPart(test.args.addressPart, *value))) return true;
    }
    return false;
}

// Each listed name must be present, unlike the header test, where one match is enough. An empty
// list is therefore true.
bool CSieveQM::TestExists(const SieveTest& test) {
    for (const std::string& name : test.arg1) {
        const auto& fields = state_.message.headers.Headers();
        if (std::none_of(fields.begin(), fields.end(),
                         [&](const HeaderField& field) { return IsHeaderNamed(field, name); }))
            return false;
    }
    return true;
}

bool CSieveQM::TestSize(const SieveTest& test) {
    const int direction = LastTagOf(test, {SieveTagOver, SieveTagUnder});
    const std::string* key = FirstArg(test.arg1);
    uint64_t limit = 0;
    // A missing direction or an unreadable size makes the test false, whichever way it was to
    // compare.
    if (direction == 0 || !key || !ReadSizeKey(*key, limit)) return false;
    const uint64_t size = record_.filesize > 0 ? uint64_t(record_.filesize) : 0;
    // Both comparisons are strict: with a limit of "1K", a message of exactly 1024 bytes is
    // neither over nor under.
    return direction == SieveTagOver ? size > limit : size < limit;
}

bool CSieveQM::TestPort(const SieveTest& test) {
    const std::string* key = FirstArg(test.arg1);
    long port = 0;
    return key && ReadDecimal(*key, port) && port == state_.envelope.LocalPort;
}

bool CSieveQM::TestAuth(const SieveTest& test) {
    const std::string* word = FirstArg(test.arg1);
    if (!word) return false;
    const bool authenticated = state_.ResultBits.Has(Finding::Authenticated);
    if (StringEquals(*word, "succeeded")) return authenticated;
    if (!StringEquals(*word, "match") || !authenticated) return false;
    const std::string& sender = record_.mailfrom;
    // For an authenticated session an empty sender counts as a match, because there is no address
    // that could disagree with the user.
    if (sender.empty() || StringEquals(state_.envelope.AuthenticatedUser, sender)) return true;
    const size_t at = sender.find('@');
    return at != std::string::npos &&
           StringEquals(state_.envelope.AuthenticatedUser, std::string_view(sender).substr(at + 1));
}

bool CSieveQM::TestSpamTotal(const SieveTest& test) {
    const std::string* key = FirstArg(test.arg1);
    if (!key) return false;
    char value[64];
    // The score is compared as text with six decimals, so 5 becomes "5.000000"; with a plain text
    // comparison the key must be written the same way.
    std::snprintf(value, sizeof value, "%f", double(recorder_.GetScore()));
    return MatchKey(test, value, *key);
}

// The matching rules are in ContentChecks; this method only passes the question on.
bool CSieveQM::MatchContentType(const std::string& pattern, const std::string& type) {
    return ContentChecks::MatchContentType(pattern, type);
}

bool CSieveQM::IsAttachmentCandidate(const std::string& extension, const std::string& declaredType,
                                     const BodyTestChain& chain) {
    return ContentChecks::IsAttachmentCandidate(extension, declaredType, chain);
}
