#pragma once
// Tests that compare logged or reported texts read the project's own
// language file from the source tree.
#include "foundation/config/LanguageStrings.h"

#include <string>

namespace qmtest {

inline void UseProjectLanguageTexts() {
    CLanguageStrings::SetFilePlaces("", std::string(QM_SOURCE_DIR) + "/");
    CLanguageStrings::Instance().ResetForTest();
    RegisterLanguageTextLoader();
}

inline void ForgetProjectLanguageTexts() {
    CLanguageStrings::SetFilePlaces("", "");
    CLanguageStrings::Instance().ResetForTest();
}

} // namespace qmtest
