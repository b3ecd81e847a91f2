// conflict_rules.h - how the front ends answer the conflicts CiTrgChkUpdate reports: for each kind,
// the question (the application's text number and the command line's line), the answer the
// application's page offers by default, and which package of the pair each answer excludes.
#ifndef QUILLO_CONFLICT_RULES_H
#define QUILLO_CONFLICT_RULES_H

#include <cstdint>
#include <string>

namespace quillo {

enum class ConflictReply { Yes, No, Cancel };

// The package of the pair that an answer takes out of the update (CiPkgInclude(handle, 0)).
enum class ConflictExclude { None, Installed, Linked };

struct ConflictRule {
    int32_t kind;             // a CiConflictKind
    unsigned appText;         // the application's question text (with %s for the title)
    const char *question;     // the command line's question, %s for the title
    bool okCancel;            // only Ok (taken as Yes) or Cancel can be answered
    ConflictReply byDefault;  // the answer the application's page offers first
    ConflictExclude onYes;
    ConflictExclude onNo;
    const char *yesMeans;  // what Yes does, for listings ("replace the installed one")
    const char *noMeans;   // what No does
};

// The rule of a conflict kind; nullptr for CI_CONFLICT_NONE and kinds without a question.
const ConflictRule *FindConflictRule(int32_t kind);

// The package an answer excludes; Cancel excludes none.
ConflictExclude ExcludedBy(const ConflictRule &rule, ConflictReply reply);

// The command line's question with the title filled in.
std::string ConflictQuestion(const ConflictRule &rule, const std::string &title);

}  // namespace quillo

#endif  // QUILLO_CONFLICT_RULES_H
