// conflict_rules.cpp - the table of conflict questions shared by the application and the command
// line.
#include "conflict_rules.h"

#include "corinstl.h"
#include "quillo_texts.h"

namespace quillo {

namespace {

// Fixed table that drives the conflict dialogue of both front ends. A caller looks up the row for
// the reported kind, has the title put into its question, and turns the user's reply into the
// package to exclude. The rows are constant and no state is kept, so calls may come in any order
// once a row is found.
constexpr ConflictRule kRules[] = {
    {CI_CONFLICT_LINKED_NEWER, 154,
     "An older package called '%s' is already installed. Replace it? (no: skip installing this package)",
     false, ConflictReply::Yes, ConflictExclude::Installed, ConflictExclude::Linked,
     "replace the installed one", "skip this package"},
    {CI_CONFLICT_DIFFERENT, 155,
     "A different package called '%s' is already installed. Remove it? (no: keep both)", false,
     ConflictReply::No, ConflictExclude::Installed, ConflictExclude::None, "remove the installed one",
     "keep both"},
    {CI_CONFLICT_INSTALLED_NEWER, 156,
     "A package called '%s' is already installed and contains newer items; it will not be replaced (remove "
     "it "
     "first to replace them).",
     true, ConflictReply::Yes, ConflictExclude::None, ConflictExclude::None,
     "keep the installed one's newer items", "keep the installed one's newer items"},
};

}  // namespace

// Callers must test for nullptr before passing the rule on, since the other two functions take a
// reference.
const ConflictRule *FindConflictRule(int32_t kind) {
    for (const auto &rule : kRules)
        if (rule.kind == kind)
            return &rule;
    return nullptr;
}

ConflictExclude ExcludedBy(const ConflictRule &rule, ConflictReply reply) {
    switch (reply) {
        case ConflictReply::Yes:
            return rule.onYes;
        case ConflictReply::No:
            // An okCancel rule has no separate No, so a No that arrives anyway counts as Ok and
            // takes the onYes exclusion.
            return rule.okCancel ? rule.onYes : rule.onNo;
        case ConflictReply::Cancel:
            return ConflictExclude::None;
    }
    return ConflictExclude::None;
}

std::string ConflictQuestion(const ConflictRule &rule, const std::string &title) {
    return QuilloSubstitute(rule.question, title.c_str(), nullptr);
}

}  // namespace quillo
