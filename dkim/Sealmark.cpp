// Sealmark.so: DKIM signing and verification (RFC 6376, with RFC 8301's
// limits and RFC 8463's Ed25519) behind the gateway's eleven entry points.
// Messages are gathered whole in the context; key records come through the
// gateway's own DNS layer (qm::DnsQuery, resolved in the loading program).
#include "dkim/Crypto.h"
#include "dkim/MailText.h"
#include "foundation/text/TextFunctions.h"
#include "platform/Dns.h"
#include "screening/DkimContract.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <set>

using namespace sigmail;

namespace {

// Start writes this into the context and Free clears it. StateOf and Free refuse a context that
// does not carry it.
constexpr uint32_t kContextMagic = 0x444B494D; // "DKIM"

// One DKIM-Signature field and its outcome. The details given to the caller point into `text`, so
// an entry must stay put and unchanged once they are built.
struct VerifyEntry {
    std::string text;
    std::string domain; // d=
    int result = kDkimBad;
};

// What a context's state pointer leads to, for signing and verifying alike. `signing` tells which
// of the two option sets counts. The fields from entries to verified are filled by RunVerification
// and stay unused when signing.
struct SealmarkState {
    bool signing = false;
    DKIMSignOptions signOptions{};
    DKIMVerifyOptions verifyOptions{};
    std::string message;
    std::vector<VerifyEntry> entries;
    std::vector<DKIMVerifyDetails> details;
    std::string practices;
    int overall = kDkimNoSignature;
    bool verified = false;
};

// Gate for the process, result and signature calls: it gives null for a null, unset or freed
// context, and for one opened for the other direction. A verifying context thus cannot reach Sign.
SealmarkState* StateOf(DKIMContext* ctx, bool signing) {
    if (!ctx || ctx->magic != kContextMagic || !ctx->state) return nullptr;
    auto* state = static_cast<SealmarkState*>(ctx->state);
    return state->signing == signing ? state : nullptr;
}

// The context takes ownership of the state and overwrites whatever it held, so a context in use
// has to go through Free before it is set up again.
int Start(DKIMContext* ctx, SealmarkState* state) {
    ctx->magic = kContextMagic;
    ctx->state = state;
    return kDkimOk;
}

// Serves both directions. Clearing the magic makes a second call on the same context return
// kDkimInvalidArgument and not delete again.
int Free(DKIMContext* ctx) {
    if (!ctx || ctx->magic != kContextMagic) return kDkimInvalidArgument;
    delete static_cast<SealmarkState*>(ctx->state);
    ctx->state = nullptr;
    ctx->magic = 0;
    return kDkimOk;
}

// Reads "header/body". Without a slash the word applies to the header alone: "relaxed" means
// relaxed header and simple body. An empty text means simple for both, but an empty word beside a
// slash is an error.
bool ParseCanon(const std::string& text, Canon& header, Canon& body) {
    header = body = Canon::Simple;
    if (text.empty()) return true;
    const size_t slash = text.find('/');
    auto one = [](const std::string& word, Canon& out) {
        if (StringEquals(word, "simple"))
            out = Canon::Simple;
        else if (StringEquals(word, "relaxed"))
            out = Canon::Relaxed;
        else
            return false;
        return true;
    };
    if (!one(text.substr(0, slash), header)) return false;
    return slash == std::string::npos || one(text.substr(slash + 1), body);
}

// Empty items are kept, so "from::to" gives three and even an empty text gives one.
std::vector<std::string> SplitColons(const std::string& text) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (true) {
        const size_t colon = text.find(':', pos);
        std::string item = TrimWsp(text.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos));
        out.push_back(item);
        if (colon == std::string::npos) break;
        pos = colon + 1;
    }
    return out;
}

// The character before the matching tail must be a dot. With parent "example.com" (11 characters),
// "mail.example.com" (16) has its dot at index 4 and passes, while "badexample.com" has a "d"
// there and fails.
bool IsSubdomainOrSame(std::string child, std::string parent) {
    child = Lower(child);
    parent = Lower(parent);
    return child == parent ||
           (child.size() > parent.size() && child.compare(child.size() - parent.size(), parent.size(), parent) == 0 &&
            child[child.size() - parent.size() - 1] == '.');
}

// The TXT strings of every record, each record's joined with nothing.
int QueryTxt(const std::string& name, std::vector<std::string>& records) {
    std::vector<qm::DnsRecord> answer;
    const int status = qm::DnsQuery(name, qm::kDnsTypeTxt, answer);
    if (status != qm::kDnsSuccess) return status;
    for (const qm::DnsRecord& record : answer) {
        // An answer can also carry records of other types or owners, such as a CNAME on the way;
        // they are skipped.
        if (record.type != qm::kDnsTypeTxt || !StringEquals(record.owner, name)) continue;
        std::string joined;
        // One TXT string holds at most 255 bytes, so a long key arrives in several pieces.
        for (const std::string& s : record.strings) joined += s;
        records.push_back(joined);
    }
    // Success promises at least one record, which is why the callers may use records.front()
    // without a check.
    return records.empty() ? qm::kDnsNoRecords : qm::kDnsSuccess;
}

// Separates a name that has no key from a lookup that did not complete, so that Overall can report
// the latter on its own.
int DnsFailureCode(int status) {
    if (status == qm::kDnsNameError || status == qm::kDnsNoRecords) return kDkimNoKey;
    return status == qm::kDnsTimeout ? kDkimDnsTimeout : kDkimDnsFailure;
}

// The header input of RFC 6376 3.7: the signed fields, each name taking
// the last instance not used yet, then the signature field without b=.
std::string HeaderHashInput(const std::vector<HeaderField>& headers, const std::vector<std::string>& names,
                            const std::string& signatureRaw, Canon canon) {
    std::string input;
    std::map<std::string, size_t> used; // name -> instances taken from the bottom
    for (const std::string& name : names) {
        const std::string key = Lower(name);
        // Counts how often the name has come up so far. With To fields at 1 and 4, the first "To"
        // in the list takes field 4 and the second takes field 1. A third would find nothing and
        // add nothing, which is not an error.
        size_t skip = used[key]++;
        for (size_t i = headers.size(); i-- > 0;) {
            if (!StringEquals(headers[i].name, name)) continue;
            if (skip-- == 0) {
                input += CanonHeader(headers[i], canon);
                break;
            }
        }
    }
    std::string own = CanonHeaderText(WithoutSignatureValue(signatureRaw), canon);
    // The signature's own field goes in last and without its closing CR LF. The relaxed form adds
    // one and a received field has one, while the field being built in Sign has none, so removing
    // it here makes both sides hash the same text.
    if (own.size() >= 2 && own.compare(own.size() - 2, 2, "\r\n") == 0) own.resize(own.size() - 2);
    return input + own;
}

// Returns the code of the first check that fails. Tags, expiry and body hash come before the key
// lookup, so a signature that fails on those costs no DNS query; the public key operation comes
// last.
int VerifyOne(const ParsedMessage& message, const HeaderField& field, const DKIMVerifyOptions& options) {
    const auto tags = ParseTagList(field.value);
    if (!tags) return kDkimSyntax;
    auto tag = [&](const char* name) -> std::string {
        auto it = tags->find(name);
        return it == tags->end() ? std::string() : it->second;
    };
    // A missing tag is told apart from an empty one here, because `tag` returns an empty string
    // for both.
    for (const char* required : {"v", "a", "b", "bh", "d", "h", "s"})
        if (!tags->count(required)) return kDkimSyntax;
    if (tag("v") != "1") return kDkimSyntax;
    const std::string a = Lower(tag("a"));
    const bool ed25519 = a == "ed25519-sha256";
    if (!ed25519 && a != "rsa-sha256") return kDkimUnacceptable; // rsa-sha1 too (RFC 8301)
    Canon headerCanon, bodyCanon;
    if (!ParseCanon(tag("c"), headerCanon, bodyCanon)) return kDkimSyntax;
    const std::string d = tag("d");
    const std::vector<std::string> signedNames = SplitColons(tag("h"));
    bool signsFrom = false, signsSubject = false;
    for (const std::string& name : signedNames) {
        signsFrom |= StringEquals(name, "from");
        signsSubject |= StringEquals(name, "subject");
    }
    if (!signsFrom || d.empty()) return kDkimSyntax;
    if (tags->count("i")) {
        // The part before the "@" may be empty: "@mail.example.com" is accepted with
        // d=example.com.
        const std::string i = tag("i");
        const size_t at = i.rfind('@');
        if (at == std::string::npos || !IsSubdomainOrSame(i.substr(at + 1), d)) return kDkimSyntax;
    }
    if (tags->count("q") && Lower(RemoveWhitespace(tag("q"))).find("dns/txt") == std::string::npos) return kDkimSyntax;
    // -1 stands for no l= tag, since 0 is a valid limit that covers none of the body.
    long long bodyLimit = -1;
    if (tags->count("l")) {
        const std::string l = tag("l");
        if (l.empty() || l.size() > 76 || !std::all_of(l.begin(), l.end(), ::isdigit)) return kDkimSyntax;
        // Eighteen digits always fit a long long, so std::stoll cannot overflow here.
        bodyLimit = std::stoll(l.substr(0, 18));
    }
    if (tags->count("x")) {
        const std::string x = tag("x");
        if (x.empty() || x.size() > 12 || !std::all_of(x.begin(), x.end(), ::isdigit)) return kDkimSyntax;
        // The comparison is strict: a signature still counts during the very second named in x=.
        if (std::stoll(x) < static_cast<long long>(std::time(nullptr))) return kDkimExpired;
    }
    if (options.subjectRequired && !signsSubject) return kDkimSubjectUnsigned;

    // The body first: it needs no DNS.
    std::string body = CanonBody(message.body, bodyCanon);
    bool partialBody = false;
    if (bodyLimit >= 0) {
        // A limit beyond the canonical body fails whether or not the option honours l=.
        if (static_cast<unsigned long long>(bodyLimit) > body.size()) return kDkimBad;
        if (options.honorBodyLengthTag) {
            // For a body of 120 bytes, l=100 cuts it to 100 and marks the result as partial, while
            // l=120 counts as full cover. With the option off the whole body is hashed, so a
            // signature made over only the first 100 bytes ends in kDkimBodyHash.
            partialBody = static_cast<size_t>(bodyLimit) < body.size();
            body.resize(size_t(bodyLimit));
        }
    }
    const auto bh = Base64Decode(tag("bh"));
    if (!bh) return kDkimSyntax;
    // Both sides are raw digest bytes, because bh= has been decoded and Sha256 is not given in
    // hex.
    if (Sha256(body) != *bh) return kDkimBodyHash;

    std::vector<std::string> records;
    // For s=mail and d=example.com the name asked is "mail._domainkey.example.com".
    const int status = QueryTxt(tag("s") + "._domainkey." + d, records);
    if (status != qm::kDnsSuccess) return DnsFailureCode(status);
    // If several records come back, only the first is used.
    const auto key = ParseTagList(records.front());
    if (!key) return kDkimNoKey;
    auto keyTag = [&](const char* name, const char* fallback) -> std::string {
        auto it = key->find(name);
        return it == key->end() ? std::string(fallback) : it->second;
    };
    if (key->count("v") && keyTag("v", "") != "DKIM1") return kDkimNoKey;
    // A record without p= is treated like one with an empty p=.
    const std::string p = RemoveWhitespace(keyTag("p", ""));
    if (p.empty()) return kDkimNoKey; // revoked
    const std::string k = Lower(keyTag("k", "rsa"));
    // The key type has to match the algorithm in a=, so an RSA record cannot serve an Ed25519
    // signature or the reverse. A record without k= counts as RSA.
    if (k != (ed25519 ? "ed25519" : "rsa")) return kDkimUnacceptable;
    // A key may limit its hashes through h=. Without the tag there is no limit.
    if (key->count("h") && Lower(keyTag("h", "")).find("sha256") == std::string::npos) return kDkimUnacceptable;
    // A key may also be limited to certain services; here it must allow all of them or email.
    const std::string service = keyTag("s", "*");
    if (service.find('*') == std::string::npos && Lower(service).find("email") == std::string::npos)
        return kDkimUnacceptable;
    const auto der = Base64Decode(p);
    if (!der) return kDkimNoKey;
    Pkey publicKey = PublicKeyFromDer(*der, ed25519);
    if (!publicKey) return kDkimNoKey;
    // Only RSA keys vary in size, so Ed25519 is left out of this test.
    if (!ed25519 && EVP_PKEY_get_bits(publicKey.get()) < 1024) return kDkimUnacceptable;

    const auto signature = Base64Decode(tag("b"));
    if (!signature) return kDkimSyntax;
    // Takes the raw field, not the parsed tags, because the hash covers the field's own spelling
    // and folds.
    const std::string input = HeaderHashInput(message.headers, signedNames, field.raw, headerCanon);
    // RFC 8463: Ed25519 signs the SHA-256 hash of the header input.
    const bool good = ed25519 ? VerifySignature(publicKey.get(), nullptr, Sha256(input), *signature)
                              : VerifySignature(publicKey.get(), "SHA256", input, *signature);
    if (!good) return kDkimBad;
    // A partial result still means that the signature itself verified; the body merely goes on
    // past the signed length.
    return partialBody ? kDkimGoodPartialBody : kDkimGood;
}

// Uses the first From field only. The result is empty when there is no From or its address has no
// "@", and RunVerification then skips the practices lookup.
std::string FromDomain(const ParsedMessage& message) {
    for (const HeaderField& field : message.headers) {
        if (!StringEquals(field.name, "from")) continue;
        std::string value = field.value;
        const size_t lt = value.rfind('<');
        if (lt != std::string::npos) value = value.substr(lt + 1, value.find('>', lt) - lt - 1);
        const size_t at = value.rfind('@');
        return at == std::string::npos ? std::string() : TrimWsp(value.substr(at + 1));
    }
    return {};
}

// Reduces the results to one code. Results below zero count as failures: one beside a good or
// partial signature gives kDkimMixed. Without a good one, a DNS failure is named before a timeout,
// and either before kDkimBad.
int Overall(const std::vector<VerifyEntry>& entries) {
    if (entries.empty()) return kDkimNoSignature;
    bool good = false, partial = false, bad = false, dnsFailure = false, dnsTimeout = false;
    for (const VerifyEntry& e : entries) {
        good |= e.result == kDkimGood;
        partial |= e.result == kDkimGoodPartialBody;
        bad |= e.result < 0;
        dnsFailure |= e.result == kDkimDnsFailure;
        dnsTimeout |= e.result == kDkimDnsTimeout;
    }
    if ((good || partial) && bad) return kDkimMixed;
    if (good) return kDkimGood;
    if (partial) return kDkimGoodPartialBody;
    if (dnsFailure) return kDkimDnsFailure;
    if (dnsTimeout) return kDkimDnsTimeout;
    return kDkimBad;
}

void RunVerification(SealmarkState& state) {
    // Runs once per context. Both result calls come through here, so the order in which they are
    // made does not matter, the DNS queries are not repeated, and details already handed out stay
    // valid.
    if (state.verified) return;
    state.verified = true;
    const ParsedMessage message = ParseMessage(state.message);
    for (const HeaderField& field : message.headers) {
        if (!StringEquals(field.name, "DKIM-Signature")) continue;
        VerifyEntry entry;
        entry.text = field.raw.substr(0, field.raw.size() >= 2 ? field.raw.size() - 2 : 0);
        entry.result = VerifyOne(message, field, state.verifyOptions);
        // A field whose tags do not parse keeps an empty domain; its result already says
        // kDkimSyntax.
        if (const auto tags = ParseTagList(field.value); tags && tags->count("d")) entry.domain = tags->at("d");
        state.entries.push_back(std::move(entry));
    }
    state.overall = Overall(state.entries);
    state.details.clear();
    // A second loop, because the pointers may be taken only when entries has stopped growing. A
    // later push_back could move the strings and leave c_str() dangling.
    for (const VerifyEntry& e : state.entries) {
        DKIMVerifyDetails d{};
        d.signature = e.text.c_str();
        d.result = e.result;
        state.details.push_back(d);
    }
    // The overall result is already set, so the early returns from here on leave only `practices`
    // empty.
    if (!state.verifyOptions.checkPractices) return;
    const std::string author = FromDomain(message);
    if (author.empty()) return;
    for (size_t i = 0; i < state.entries.size(); ++i) {
        // Only a signature that verified can speak for the author. A failed one with the author's
        // domain still leads to the lookup.
        if (state.entries[i].result != kDkimGood && state.entries[i].result != kDkimGoodPartialBody) continue;
        if (StringEquals(state.entries[i].domain, author)) return; // an author signature
    }
    std::vector<std::string> records;
    // Cut so that the text and its NUL fit the buffer of kDkimPracticesSize bytes that
    // DKIMVerifyGetDetails fills.
    if (QueryTxt("_adsp._domainkey." + author, records) == qm::kDnsSuccess)
        state.practices = records.front().substr(0, kDkimPracticesSize - 1);
}

// Fields signed when present, each instance; From is signed once more so
// that no second From can be added under the signature.
const char* const kSignedFields[] = {"From",
                                     "Sender",
                                     "Reply-To",
                                     "Subject",
                                     "Date",
                                     "Message-ID",
                                     "To",
                                     "Cc",
                                     "MIME-Version",
                                     "Content-Type",
                                     "Content-Transfer-Encoding",
                                     "Content-ID",
                                     "Content-Description",
                                     "Resent-Date",
                                     "Resent-From",
                                     "Resent-Sender",
                                     "Resent-To",
                                     "Resent-Cc",
                                     "Resent-Message-ID",
                                     "In-Reply-To",
                                     "References",
                                     "List-Id",
                                     "List-Help",
                                     "List-Unsubscribe",
                                     "List-Subscribe",
                                     "List-Post",
                                     "List-Owner",
                                     "List-Archive",
                                     "VBR-Info"};

// DKIM-Quoted-Printable of a copied header field (z=).
std::string QuoteCopied(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (c == '\r' || c == '\n') continue;
        // "=" starts an escape, ";" ends a tag and "|" parts the copied fields, so these are
        // escaped along with blanks, control characters and bytes from 0x7F up. "Hi; a" becomes
        // "Hi=3B=20a".
        if (c > 0x20 && c < 0x7F && c != ';' && c != '=' && c != '|') {
            out += char(c);
        } else {
            out += '=';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Appends "tag=value;" folding the line before it would pass 76 columns.
void AddTag(std::string& header, size_t& column, const std::string& text) {
    // The extra 1 is the space before the tag. The opening text fills 34 columns, so
    // "c=relaxed/relaxed;" with 18 characters ends at 53 and stays on the line. Folds fall only
    // between tags; a longer tag gets a line of its own and is not broken.
    if (column + text.size() + 1 > 76) {
        header += "\r\n\t";
        // The tab counts as one column.
        column = 1;
    } else {
        header += ' ';
        ++column;
    }
    header += text;
    column += text.size();
}

// Builds the complete DKIM-Signature field with an empty b=, hashes it together with the chosen
// fields, then appends the signature. It only reads the state, so a call that failed for lack of
// room can be repeated with a larger buffer.
int Sign(SealmarkState& state, const char* privateKeyPem, char* out, int outSize) {
    const DKIMSignOptions& o = state.signOptions;
    Pkey key = PrivateKeyFromPem(privateKeyPem ? privateKeyPem : "");
    // The field announces a=rsa-sha256, so a key of another type is refused before any work is
    // done.
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return kDkimBadPrivateKey;
    const ParsedMessage message = ParseMessage(state.message);
    // Two settings packed into one number: the low 16 bits for the header, the next 16 for the
    // body. A half that is not kDkimCanonSimple means relaxed.
    const Canon headerCanon = (o.canonicalization & 0xFFFF) == kDkimCanonSimple ? Canon::Simple : Canon::Relaxed;
    const Canon bodyCanon = ((o.canonicalization >> 16) & 0xFFFF) == kDkimCanonSimple ? Canon::Simple : Canon::Relaxed;
    // strnlen keeps the read inside the array even when the name fills it and leaves no NUL.
    const std::string selector(o.selector, strnlen(o.selector, sizeof o.selector));
    const std::string domain(o.domain, strnlen(o.domain, sizeof o.domain));
    if (selector.empty() || domain.empty()) return kDkimInvalidArgument;

    std::vector<std::string> names;
    std::string copied;
    for (const HeaderField& field : message.headers) {
        for (const char* wanted : kSignedFields) {
            if (!StringEquals(field.name, wanted)) continue;
            // The name is listed once per instance, so two To fields give "To:To" and
            // HeaderHashInput covers both.
            names.push_back(field.name);
            if (o.includeCopiedHeaders) copied.append(copied.empty() ? "" : "|").append(QuoteCopied(field.raw));
        }
    }
    if (std::none_of(names.begin(), names.end(), [](const std::string& n) { return StringEquals(n, "from"); }))
        return kDkimInvalidArgument; // RFC 6376 requires From to be signed
    // With one From in the message, h= now names it twice and the second mention adds nothing to
    // the hash. If another From is inserted later, that mention finds it, the input changes and
    // verification fails.
    names.push_back("From");

    const std::string body = CanonBody(message.body, bodyCanon);
    std::string header = "DKIM-Signature: v=1; a=rsa-sha256;";
    size_t column = header.size();
    AddTag(header, column,
           std::string("c=") + (headerCanon == Canon::Simple ? "simple" : "relaxed") + "/" +
               (bodyCanon == Canon::Simple ? "simple" : "relaxed") + ";");
    AddTag(header, column, "d=" + domain + ";");
    AddTag(header, column, "s=" + selector + ";");
    if (o.includeQueryMethod) AddTag(header, column, "q=dns/txt;");
    const long long now = std::time(nullptr);
    if (o.includeTimeStamp) AddTag(header, column, "t=" + std::to_string(now) + ";");
    // Written unchanged. Verifiers compare x= with the clock, so the value has to be an absolute
    // time in seconds since 1970. Zero or less leaves the tag out.
    if (o.expireTime > 0) AddTag(header, column, "x=" + std::to_string(o.expireTime) + ";");
    // The length of the canonical body, the same bytes that bh= covers, and not of the body as
    // received.
    if (o.includeBodyLengthTag) AddTag(header, column, "l=" + std::to_string(body.size()) + ";");
    std::string h = "h=";
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) h += ':';
        h += names[i];
    }
    AddTag(header, column, h + ";");
    if (!copied.empty()) AddTag(header, column, "z=" + copied + ";");
    AddTag(header, column, "bh=" + Base64Encode(Sha256(body)) + ";");
    // Has to be the last tag and still empty when the field is hashed. Only the value is appended
    // afterwards, and WithoutSignatureValue takes exactly that away again on the verifying side.
    AddTag(header, column, "b=");

    const std::string input = HeaderHashInput(message.headers, names, header, headerCanon);
    // The qualifier picks the library function, since the Sign of this namespace would hide it.
    const auto signature = sigmail::Sign(key.get(), "SHA256", input);
    if (!signature) return kDkimBadPrivateKey;
    const std::string b = Base64Encode(*signature);
    // Breaks the signature into pieces of 72 characters. A 2048-bit key gives 344, so four full
    // pieces and one of 56. These folds lie inside the b= value and so are not part of the signed
    // text.
    for (size_t i = 0; i < b.size(); i += 72) {
        if (column + std::min<size_t>(72, b.size() - i) > 76) {
            header += "\r\n\t";
            column = 1;
        }
        header += b.substr(i, 72);
        column += std::min<size_t>(72, b.size() - i);
    }
    // Tested before anything is written, so `out` stays untouched on failure. The field is
    // returned without a closing CR LF, and the extra byte is for the NUL.
    if (!out || outSize <= 0 || header.size() + 1 > size_t(outSize)) return kDkimBufferTooSmall;
    std::memcpy(out, header.c_str(), header.size() + 1);
    return kDkimOk;
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) int DKIMSignInit(DKIMContext* ctx, const DKIMSignOptions* options) {
    if (!ctx || !options) return kDkimInvalidArgument;
    auto* state = new SealmarkState();
    state->signing = true;
    state->signOptions = *options;
    return Start(ctx, state);
}

// Pieces may be cut anywhere, even between a CR and its LF, because nothing is parsed until the
// whole message is there.
__attribute__((visibility("default"))) int DKIMSignProcess(DKIMContext* ctx, const char* data, int length) {
    SealmarkState* state = StateOf(ctx, true);
    if (!state || !data || length < 0) return kDkimInvalidArgument;
    state->message.append(data, size_t(length));
    return kDkimOk;
}

__attribute__((visibility("default"))) int DKIMSignGetSig(DKIMContext* ctx, const char* privateKeyPem, char* out,
                                                          int outSize) {
    SealmarkState* state = StateOf(ctx, true);
    if (!state) return kDkimInvalidArgument;
    return Sign(*state, privateKeyPem, out, outSize);
}

__attribute__((visibility("default"))) int DKIMSignFree(DKIMContext* ctx) { return Free(ctx); }

__attribute__((visibility("default"))) int DKIMVerifyInit(DKIMContext* ctx, const DKIMVerifyOptions* options) {
    if (!ctx || !options) return kDkimInvalidArgument;
    auto* state = new SealmarkState();
    // `signing` keeps its default of false, which is what lets StateOf accept this context for the
    // verify calls.
    state->verifyOptions = *options;
    return Start(ctx, state);
}

// All data has to arrive before the first result call. Later pieces are still stored but no longer
// change the outcome.
__attribute__((visibility("default"))) int DKIMVerifyProcess(DKIMContext* ctx, const char* data, int length) {
    SealmarkState* state = StateOf(ctx, false);
    if (!state || !data || length < 0) return kDkimInvalidArgument;
    state->message.append(data, size_t(length));
    return kDkimOk;
}

// The first call does the work, including the DNS lookups, and can therefore take time.
__attribute__((visibility("default"))) int DKIMVerifyResults(DKIMContext* ctx) {
    SealmarkState* state = StateOf(ctx, false);
    if (!state) return kDkimInvalidArgument;
    RunVerification(*state);
    return state->overall;
}

// The array and the signature texts belong to the context and last until DKIMVerifyFree. With no
// signature the count is 0 and the pointer null. `practices` may be null; otherwise it needs room
// for kDkimPracticesSize bytes.
__attribute__((visibility("default"))) int DKIMVerifyGetDetails(DKIMContext* ctx, int* count,
                                                                DKIMVerifyDetails** details, char* practices) {
    SealmarkState* state = StateOf(ctx, false);
    if (!state || !count || !details) return kDkimInvalidArgument;
    RunVerification(*state);
    *count = int(state->details.size());
    *details = state->details.empty() ? nullptr : state->details.data();
    if (practices) std::snprintf(practices, kDkimPracticesSize, "%s", state->practices.c_str());
    return kDkimOk;
}

__attribute__((visibility("default"))) int DKIMVerifyFree(DKIMContext* ctx) { return Free(ctx); }

#ifndef SEALMARK_LACKS_VERSION // the tests' copy without one entry point
__attribute__((visibility("default"))) const char* DKIMVersion() { return "Sealmark 1.0 (OpenSSL 3)"; }
#endif

// Returns string literals, which the caller must not free. Codes not listed here get the default
// text, so the result is never null.
__attribute__((visibility("default"))) const char* DKIMGetErrorString(int code) {
    switch (code) {
        case kDkimGood:
            return "good";
        case kDkimMixed:
            return "some signatures good";
        case kDkimNoSignature:
            return "no signature";
        case kDkimGoodPartialBody:
            return "good, body length limit leaves content unsigned";
        case kDkimBad:
            return "signature did not verify";
        case kDkimBodyHash:
            return "body hash did not verify";
        case kDkimSyntax:
            return "signature syntax error";
        case kDkimNoKey:
            return "no key";
        case kDkimUnacceptable:
            return "algorithm or key not accepted";
        case kDkimExpired:
            return "signature expired";
        case kDkimSubjectUnsigned:
            return "Subject not signed";
        case kDkimDnsFailure:
            return "key lookup failed";
        case kDkimDnsTimeout:
            return "key lookup timed out";
        case kDkimInvalidArgument:
            return "invalid argument";
        case kDkimBadPrivateKey:
            return "private key not usable";
        case kDkimBufferTooSmall:
            return "signature buffer too small";
        default:
            return "unknown error";
    }
}

} // extern "C"
