#pragma once
// ScreeningCheck: the base of the check modules. A module is made for one
// call, on a session's context and its screening state; what it learns stays
// in the state, so the next module made for the session finds it there.
#include "screening/ScreeningContext.h"
#include "screening/ScreeningState.h"

#include <cstdint>
#include <string>

// The text naming a resolver status (platform/Dns.h), for "%s (%d)" lines.
const char* DnsStatusText(int status);
// False while the status is an answer: success, no such name or no records.
// A server failure is a lookup error: it says nothing about the name.
bool IsDnsLookupErrorStatus(int status);
// Whether an address (network order) is the client's, or lies in the
// client's network of `prefix` bits; never for an unreadable client address.
bool ClientAddressIs(const std::string& clientIp, uint32_t address);
bool ClientInNetwork(const std::string& clientIp, uint32_t address, int prefix);
// Whether an address (network order) lies outside the loopback, private and
// link-local networks.
bool IsPublicAddress(uint32_t address);

class ScreeningCheck {
protected:
    ScreeningCheck(ScreeningContext& context, ScreeningState& state)
        : context_(context), state_(state), record_(context.Record()) {}

    void Note(const std::string& text, int level) { context_.Note(text, level); }
    bool IsDnsLookupError() const { return IsDnsLookupErrorStatus(state_.lookups.LastDnsStatus); }
    // Logs text `textId` with the last status's text and number.
    void LogDnsLookupError(int level, int textId = 1115);

    ScreeningContext& context_;
    ScreeningState& state_;
    MessageRecord& record_;
};
