#pragma once
// The SMTP stage a rule set runs at. Its number is the filters row's event
// and the rule manager's stage (1 to kSmtpStageCount).
#include <cstdint>

enum class SmtpStage : int16_t { Ip = 1, Helo = 2, Auth = 3, Mail = 4, Rcpt = 5, Data = 6 };

inline constexpr int StageNumber(SmtpStage stage) { return static_cast<int>(stage); }

// The stage's word in the session log: "IP", "HELO", ... "DATA".
inline const char* StageName(SmtpStage stage) {
    static const char* const kNames[] = {"IP", "HELO", "AUTH", "MAIL", "RCPT", "DATA"};
    return kNames[StageNumber(stage) - 1];
}
