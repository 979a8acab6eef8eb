#include "screening/ctl/CtlParameters.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ostream>

namespace {

// strtoll's reading: leading blanks, a sign, the digits; out of range
// saturates.
long long LeadingNumber(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

void AppendLine(std::string& out, const std::string& name, const std::string& value) {
    out += BlankLineBreaks(name);
    out += '=';
    // The reply text of a rejection is held with its CR LF, and the file
    // keeps it (the reader drops the empty line that follows).
    if (name == ctl::Error.name && value.size() >= 2 && value.compare(value.size() - 2, 2, "\r\n") == 0) {
        out += BlankLineBreaks(value.substr(0, value.size() - 2));
        out += "\r\n";
    } else {
        out += BlankLineBreaks(value);
    }
    out += "\r\n";
}

} // namespace

std::string BlankLineBreaks(std::string text) {
    for (char& c : text)
        if (c == '\r' || c == '\n' || c == '\0') c = ' ';
    return text;
}

CCtlParameters::~CCtlParameters() = default;

void CCtlParameters::Set(const std::string& name, const std::string& value) { values_[name] = value; }

void CCtlParameters::SetInt(const std::string& name, int64_t value) { values_[name] = std::to_string(value); }

// One character rather than a one-character literal: GCC 12 takes the
// literal's copy for an overlapping one and warns (a false alarm).
void CCtlParameters::SetBool(const std::string& name, bool value) { values_[name] = std::string(1, value ? '1' : '0'); }

std::string CCtlParameters::GetString(const std::string& name, const std::string& defaultValue) const {
    auto found = values_.find(name);
    return found == values_.end() ? defaultValue : found->second;
}

int CCtlParameters::GetInt(const std::string& name, int defaultValue) const {
    auto found = values_.find(name);
    if (found == values_.end()) return defaultValue;
    long long value = LeadingNumber(found->second);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return int(value);
}

int64_t CCtlParameters::GetInt64(const std::string& name) const {
    auto found = values_.find(name);
    return found == values_.end() ? 0 : int64_t(LeadingNumber(found->second));
}

bool CCtlParameters::GetBool(const std::string& name) const {
    auto found = values_.find(name);
    return found != values_.end() && LeadingNumber(found->second) > 0;
}

float CCtlParameters::GetScore(float defaultValue) const {
    auto found = values_.find(ctl::Score.name);
    return found == values_.end() ? defaultValue : std::strtof(found->second.c_str(), nullptr);
}

float CCtlParameters::Get(const CtlScore& key) const {
    auto found = values_.find(key.name);
    return found == values_.end() ? 0.0f : std::strtof(found->second.c_str(), nullptr);
}

void CCtlParameters::Set(const CtlScore& key, float value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", double(value));
    values_[key.name] = text;
}

void CCtlParameters::WriteTo(std::string& out) const {
    for (const auto& [name, value] : values_) AppendLine(out, name, value);
}

bool CCtlParameters::WriteTo(std::ostream& out) const {
    std::string text;
    WriteTo(text);
    out.write(text.data(), std::streamsize(text.size()));
    return bool(out);
}
