// The VBR check (RFC 5518): a VBR-Info claim counts only for a domain this
// session proved itself (SPF, Sender ID, DomainKeys, DKIM) and only as far
// as a trusted voucher's DNS record vouches for it.
#include "database/schema/DefaultSettings.h"
#include "foundation/text/TextFunctions.h"
#include "screening/SieveQM.h"
#include "screening/dns/VbrInfo.h"

namespace {

constexpr size_t kTrustedCap = 2047;

std::vector<std::string> Words(const std::string& text) {
    std::vector<std::string> words;
    size_t pos = 0;
    while ((pos = text.find_first_not_of(' ', pos)) != std::string::npos) {
        const size_t end = text.find(' ', pos);
        words.push_back(text.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
        pos = end;
    }
    return words;
}

} // namespace

void CSieveQM::CheckVbr(const std::string& trusted) {
    CStr value;
    if (!state_.message.headers.Find("vbr-info:", value)) {
        LogSigText(2, 1166);
        return;
    }
    if (state_.signatures.verifiedIdentities.empty()) {
        LogSigText(2, 1167);
        return;
    }
    do {
        CheckVbrInfo(trusted, value.c_str());
        // CheckVbrInfo leaves the header list alone: FindNext resumes here.
    } while (state_.message.headers.FindNext("vbr-info:", value));
}

void CSieveQM::CheckVbrInfo(const std::string& trusted, const std::string& value) {
    const std::string trustedText = trusted.substr(0, kTrustedCap);
    VbrInfo info;
    info.SetTrustedCertifiers(trustedText);
    info.ParseVbrInfo(value);
    int lookupErrors = 0;
    for (const auto& [method, domain] : state_.signatures.verifiedIdentities) {
        if (info.certified) break;
        if (!info.VouchesFor(domain)) continue;
        LogSigText(2, 1370, domain.c_str(), method.c_str());
        LogSigText(2, 1031, trustedText.c_str());
        for (const std::string& voucher : info.vouchers) {
            if (!info.IsTrustedCertifier(voucher)) {
                LogSigText(3, 1011, voucher.c_str());
                continue;
            }
            LogSigText(2, 1010, voucher.c_str());
            const std::string name = info.domain + "._vouch." + voucher;
            LogSigText(2, 1004, name.c_str());
            state_.signatures.vbrAnswer.clear();
            QueryDns(18, qm::kDnsTypeTxt, name, 0);
            if (IsDnsLookupError()) {
                LogDnsLookupError(2, 1116);
                ++lookupErrors;
            }
            if (state_.signatures.vbrAnswer.empty()) continue;
            bool matched = false;
            for (const std::string& word : Words(state_.signatures.vbrAnswer)) {
                LogSigText(2, 1000, word.c_str());
                if (!info.TypeMatches(word)) continue;
                state_.ResultBits.Set(Finding::VbrCertified);
                info.certified = true;
                info.resultText = CStr(1323).c_str();
                CStr detail;
                detail.FormatResource(1072, voucher.c_str(), info.contentType.c_str(), info.domain.c_str());
                info.detailText = detail.c_str();
                LogSigText(2, 1001, info.detailText.c_str());
                matched = true;
                break;
            }
            if (!matched && !info.certified) {
                CStr result;
                result.FormatResource(1009, info.contentType.c_str(), voucher.c_str(), CStr(1337).c_str());
                info.resultText = result.c_str();
            }
        }
    }
    if (lookupErrors) state_.LookupErrorBits.Set(ScreenCheck::Vbr);
    state_.signatures.VBRResult = info.resultText;
}

bool CSieveQM::TestVbr(const SieveTest& test) {
    if (!state_.EvaluatedBits.Has(ScreenCheck::Vbr)) {
        state_.EvaluatedBits.Set(ScreenCheck::Vbr);
        const std::string certifier =
            test.arg1.empty() || test.arg1.front().empty() ? std::string(kDefaultVbrCertifier) : test.arg1.front();
        if (state_.envelope.FromIsLocal)
            LogSigText(1, 1064);
        else
            CheckVbr(certifier);
    }
    if (!test.arg2.empty() && StringEquals(test.arg2.front(), "error"))
        return state_.LookupErrorBits.Has(ScreenCheck::Vbr);
    return state_.ResultBits.Has(Finding::VbrCertified);
}
