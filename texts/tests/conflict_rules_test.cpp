// Tests of the conflict rule the application and the command line share.
#include "conflict_rules.h"

#include "corinstl.h"

#include <gtest/gtest.h>

namespace {

using quillo::ConflictExclude;
using quillo::ConflictReply;

TEST(ConflictRules, EachKindAsksAndExcludesAsThePagesDo) {
    const struct {
        int32_t kind;
        unsigned appText;
        ConflictReply byDefault;
        ConflictExclude yes, no, cancel;
        const char *question;
    } cases[] = {
        // Replace the older one, or skip the new package.
        {CI_CONFLICT_LINKED_NEWER, 154, ConflictReply::Yes, ConflictExclude::Installed,
         ConflictExclude::Linked, ConflictExclude::None,
         "An older package called 'Chess' is already installed. Replace it?"},
        // Remove the different one, or keep both (the default).
        {CI_CONFLICT_DIFFERENT, 155, ConflictReply::No, ConflictExclude::Installed, ConflictExclude::None,
         ConflictExclude::None, "A different package called 'Chess' is already installed. Remove it?"},
        // Only a notice: whatever is answered short of Cancel, the installed one's newer items stay.
        {CI_CONFLICT_INSTALLED_NEWER, 156, ConflictReply::Yes, ConflictExclude::None, ConflictExclude::None,
         ConflictExclude::None, "A package called 'Chess' is already installed and contains newer items"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kind);
        const quillo::ConflictRule *rule = quillo::FindConflictRule(c.kind);
        ASSERT_NE(rule, nullptr);
        EXPECT_EQ(rule->appText, c.appText);
        EXPECT_EQ(rule->byDefault, c.byDefault);
        EXPECT_EQ(quillo::ExcludedBy(*rule, ConflictReply::Yes), c.yes);
        EXPECT_EQ(quillo::ExcludedBy(*rule, ConflictReply::No), c.no);
        EXPECT_EQ(quillo::ExcludedBy(*rule, ConflictReply::Cancel), c.cancel);
        EXPECT_EQ(quillo::ConflictQuestion(*rule, "Chess").rfind(c.question, 0), 0u)
            << quillo::ConflictQuestion(*rule, "Chess");
    }
    // No conflict, and kinds the engine does not report, have no question.
    for (int32_t kind : {static_cast<int32_t>(CI_CONFLICT_NONE), 2, -3})
        EXPECT_EQ(quillo::FindConflictRule(kind), nullptr) << kind;
}

TEST(ConflictRules, TitlesAreNotReadAsPlaceholders) {
    const quillo::ConflictRule *rule = quillo::FindConflictRule(CI_CONFLICT_DIFFERENT);
    ASSERT_NE(rule, nullptr);
    EXPECT_NE(quillo::ConflictQuestion(*rule, "100%s").find("called '100%s' is already installed"),
              std::string::npos);
}

}  // namespace
