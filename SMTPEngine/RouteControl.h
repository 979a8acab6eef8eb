#pragma once
// The router's view of a queued message's control file: the message
// section and the recipient sections, with marks of what has been stored so
// that a pass after a failure or a crash stores nothing twice.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

// One section: name to value, names compared exactly.
class RouteSection {
public:
    void Set(const std::string& name, const std::string& value) { values_[name] = value; }
    bool Has(const std::string& name) const { return values_.count(name) != 0; }
    std::string GetString(const std::string& name, const std::string& fallback = {}) const;
    int GetInt(const std::string& name, int fallback = 0) const;
    int64_t GetInt64(const std::string& name) const;
    bool GetBool(const std::string& name) const; // an integer above 0
    double GetScore(double fallback = 0.0) const;
    const std::map<std::string, std::string>& Values() const { return values_; }

private:
    std::map<std::string, std::string> values_;
};

// The mark a stored recipient gets in its section.
inline constexpr char kRoutedKey[] = "QMRouted";
// The message-section key that lists redirect addresses already sent to.
inline constexpr char kRedirectsDoneKey[] = "QMRedirectsDone";

struct RouteControl {
    RouteSection parameters;
    std::vector<RouteSection> recipients;

    // False only when the file cannot be opened. Lines are taken in pieces
    // of at most 5000 characters; a section line other than "[Parameters]"
    // and "[RCPT..." hides its lines.
    bool Read(const std::string& path);
    // Writes the sections to a temporary file beside `path` and renames it
    // over it, so a crash leaves the old or the new file, never half of one.
    bool Write(const std::string& path) const;

    std::set<std::string> RedirectsDone() const;
    void AddRedirectDone(const std::string& address);
};
