// Tests of the command line's target names.
#include "target_name.h"

#include <gtest/gtest.h>

namespace {

// Runs ParseTargetName over a table of drive letters and COM names, checking first whether the
// text is accepted and then the parsed parts, with letters expected in upper case whatever the
// input's case.
TEST(TargetName, AcceptedAndRefusedForms) {
    struct Case {
        const char *text;
        bool valid;
        char id, sub;
        const char *display;
    };
    const Case cases[] = {
        {"E", true, 'E', 0, "E:"},
        {"e:", true, 'E', 0, "E:"},
        {"Z:", true, 'Z', 0, "Z:"},
        {"COM2", true, '2', 0, "COM2"},
        {"com9", true, '9', 0, "COM9"},
        {"COM2:B", true, '2', 'B', "COM2:B"},
        {"com2:c:", true, '2', 'C', "COM2:C"},
        {"", false, 0, 0, ""},
        {"E:\\", false, 0, 0, ""},
        {"EF", false, 0, 0, ""},
        {"1", false, 0, 0, ""},
        {"COM0", false, 0, 0, ""},
        {"COM10", false, 0, 0, ""},
        {"COM", false, 0, 0, ""},
        {"COM2:", false, 0, 0, ""},
        {"COM2:1", false, 0, 0, ""},
        {"COM2:BC", false, 0, 0, ""},
        {"/dev/ttyS0", false, 0, 0, ""},
    };
    for (const auto &c : cases) {
        const auto name = quillo::ParseTargetName(c.text);
        ASSERT_EQ(name.has_value(), c.valid) << c.text;
        // Refused rows end here, so their zero ids and empty display texts are only fillers and
        // are not compared.
        if (!name)
            continue;
        EXPECT_EQ(name->id, c.id) << c.text;
        EXPECT_EQ(name->sub, c.sub) << c.text;
        EXPECT_EQ(name->Display(), c.display) << c.text;
        // The id alone decides this: "COM2:B" has id '2' and counts as handheld, "E" does not.
        EXPECT_EQ(name->IsHandheld(), c.id >= '1' && c.id <= '9') << c.text;
    }
}

}  // namespace
